#include "ksp/ProviderObjects.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/SecureBuffer.h"

namespace zentrika::ksp {
namespace {

// Blocks handed out and not yet freed. Constant-initialised members only: nothing runs when
// the library is loaded.
struct HandleRegistry {
    std::mutex mutex;
    std::unordered_set<std::uintptr_t>* live = nullptr;
};
HandleRegistry g_handles;

std::mutex g_useContextMutex;

std::mutex g_algorithmMutex;
RsaAlgorithm* g_rsaAlgorithm = nullptr;

bool Register(const void* block) noexcept {
    try {
        std::lock_guard lock(g_handles.mutex);
        if (g_handles.live == nullptr) g_handles.live = new std::unordered_set<std::uintptr_t>();
        g_handles.live->insert(reinterpret_cast<std::uintptr_t>(block));
        return true;
    } catch (...) {
        return false;
    }
}

void Unregister(const void* block) noexcept {
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live != nullptr) g_handles.live->erase(reinterpret_cast<std::uintptr_t>(block));
}

bool IsRegistered(std::uintptr_t handle) noexcept {
    std::lock_guard lock(g_handles.mutex);
    return g_handles.live != nullptr && g_handles.live->count(handle) != 0;
}

void FreeBlock(void* block, std::size_t size) noexcept {
    Wipe(block, size);
    std::free(block);
}

// Wipes and frees the stored use context, if any. The caller holds g_useContextMutex.
void FreeUseContext(ProviderObject* provider) noexcept {
    if (provider->useContext == nullptr) return;
    Wipe(provider->useContext,
         (std::char_traits<char16_t>::length(provider->useContext) + 1) * sizeof(char16_t));
    std::free(provider->useContext);
    provider->useContext = nullptr;
}

}  // namespace

std::optional<std::size_t> BoundedLength(LPCWSTR text, std::size_t max) noexcept {
    for (std::size_t i = 0; i <= max; ++i) {
        if (text[i] == u'\0') return i;
    }
    return std::nullopt;
}

SECURITY_STATUS CreateProviderObject(LPCWSTR name, ProviderObject** provider) noexcept {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxProviderNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    const std::size_t size = sizeof(ProviderObject) + nameBytes;
    auto* block = static_cast<ProviderObject*>(std::calloc(1, size));
    if (block == nullptr) return NTE_NO_MEMORY;
    block->size = static_cast<DWORD>(size);
    block->magic = kProviderMagic;
    block->name = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(block->name, name, nameBytes);
    block->useContext = nullptr;
    if (!Register(block)) {
        FreeBlock(block, size);
        return NTE_NO_MEMORY;
    }
    *provider = block;
    return ERROR_SUCCESS;
}

void DestroyProviderObject(ProviderObject* provider) noexcept {
    Unregister(provider);
    {
        std::lock_guard lock(g_useContextMutex);
        FreeUseContext(provider);
    }
    FreeBlock(provider, provider->size);
}

ProviderObject* ValidProvider(NCRYPT_PROV_HANDLE handle) noexcept {
    if (handle == 0 || !IsRegistered(handle)) return nullptr;
    auto* provider = reinterpret_cast<ProviderObject*>(handle);
    if (provider->size < sizeof(ProviderObject) || provider->magic != kProviderMagic) {
        return nullptr;
    }
    return provider;
}

SECURITY_STATUS CreateKeyObject(LPCWSTR name, KeyObject** key) noexcept {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxKeyNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    auto* nameCopy = static_cast<char16_t*>(std::malloc(nameBytes));
    if (nameCopy == nullptr) return NTE_NO_MEMORY;
    std::memcpy(nameCopy, name, nameBytes);
    auto* block = static_cast<KeyObject*>(std::calloc(1, sizeof(KeyObject)));
    if (block == nullptr) {
        std::free(nameCopy);
        return NTE_NO_MEMORY;
    }
    block->size = sizeof(KeyObject);
    block->magic = kKeyMagic;
    block->name = nameCopy;
    block->lengthInBits = 0;
    block->exportPolicy = 0;
    block->keyUsage = NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG;
    block->publicKeyPresent = false;
    block->algorithm = nullptr;
    block->publicKey = nullptr;
    if (!Register(block)) {
        std::free(nameCopy);
        FreeBlock(block, sizeof(KeyObject));
        return NTE_NO_MEMORY;
    }
    *key = block;
    return ERROR_SUCCESS;
}

SECURITY_STATUS DestroyKeyObject(KeyObject* key) noexcept {
    Unregister(key);
    if (key->name != nullptr) {
        Wipe(key->name, (std::char_traits<char16_t>::length(key->name) + 1) * sizeof(char16_t));
        std::free(key->name);
    }
    delete key->publicKey;
    FreeBlock(key, key->size);
    return ERROR_SUCCESS;
}

KeyObject* ValidKey(NCRYPT_KEY_HANDLE handle) noexcept {
    if (handle == 0 || !IsRegistered(handle)) return nullptr;
    auto* key = reinterpret_cast<KeyObject*>(handle);
    if (key->size < sizeof(KeyObject) || key->magic != kKeyMagic) return nullptr;
    return key;
}

SECURITY_STATUS SetUseContext(ProviderObject* provider, const std::uint8_t* value,
                              std::size_t size) noexcept {
    std::lock_guard lock(g_useContextMutex);
    FreeUseContext(provider);
    // Whole characters plus a terminator, zero-filled so an odd or unterminated input still
    // reads as text.
    const std::size_t chars = (size + 1) / sizeof(char16_t) + 1;
    auto* copy = static_cast<char16_t*>(std::calloc(chars, sizeof(char16_t)));
    if (copy == nullptr) return NTE_NO_MEMORY;
    if (size != 0) std::memcpy(copy, value, size);
    provider->useContext = copy;
    return ERROR_SUCCESS;
}

bool GetUseContext(const ProviderObject* provider, std::u16string* value) {
    std::lock_guard lock(g_useContextMutex);
    if (provider->useContext == nullptr) return false;
    value->assign(provider->useContext);
    value->push_back(u'\0');
    return true;
}

SECURITY_STATUS SharedRsaAlgorithm(const RsaAlgorithm** algorithm) noexcept {
    std::lock_guard lock(g_algorithmMutex);
    if (g_rsaAlgorithm == nullptr) {
        g_rsaAlgorithm = new (std::nothrow) RsaAlgorithm();
        if (g_rsaAlgorithm == nullptr) return NTE_NO_MEMORY;
    }
    *algorithm = g_rsaAlgorithm;
    return ERROR_SUCCESS;
}

void ReleaseSharedState() noexcept {
    {
        std::lock_guard lock(g_algorithmMutex);
        delete g_rsaAlgorithm;
        g_rsaAlgorithm = nullptr;
    }
    std::lock_guard lock(g_handles.mutex);
    delete g_handles.live;
    g_handles.live = nullptr;
}

}  // namespace zentrika::ksp
