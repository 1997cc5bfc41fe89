/*
 * Keeps a registry that maps each handed-out provider or key block address to its kind, lease
 * count and retired mark, all guarded by one mutex. Create functions allocate and fill a block,
 * then register it. Acquire functions look the handle up, take a lease and then check size and
 * magic. Releasing the last lease of a retired handle frees its block. Use contexts and the shared
 * RSA algorithm each have their own mutex, and ReleaseSharedState drops the algorithm and the
 * registry.
 */
#include "ksp/ProviderObjects.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/SecureBuffer.h"

namespace zentrika::ksp {
namespace {

// Blocks handed out and not yet destroyed, with the leases held on each. Constant-initialised
// members only: nothing runs when the library is loaded.
struct HandleEntry {
    HandleKind kind;
    // leases counts the live HandleLease objects on the block; retired refuses any new one. A
    // fresh entry has neither.
    unsigned leases = 0;
    bool retired = false;
};
struct HandleRegistry {
    std::mutex mutex;
    // Allocated by the first Register and deleted by ReleaseSharedState. While it is null, lookups
    // refuse every handle.
    std::unordered_map<std::uintptr_t, HandleEntry>* live = nullptr;
};
HandleRegistry g_handles;

std::mutex g_useContextMutex;

std::mutex g_algorithmMutex;
// Created on first demand by SharedRsaAlgorithm under g_algorithmMutex and deleted by
// ReleaseSharedState.
RsaAlgorithm* g_rsaAlgorithm = nullptr;

bool Register(const void* block, HandleKind kind) noexcept {
    try {
        std::lock_guard lock(g_handles.mutex);
        if (g_handles.live == nullptr) {
            g_handles.live = new std::unordered_map<std::uintptr_t, HandleEntry>();
        }
        // insert_or_assign replaces any entry already under this address with a fresh one.
        g_handles.live->insert_or_assign(reinterpret_cast<std::uintptr_t>(block),
                                         HandleEntry{kind});
        return true;
    } catch (...) {
        return false;
    }
}

void Unregister(const void* block) noexcept {
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live != nullptr) g_handles.live->erase(reinterpret_cast<std::uintptr_t>(block));
}

void FreeBlock(void* block, std::size_t size) noexcept {
    // All size bytes are zeroed, so a provider's inline name is wiped along with the header.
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

// The use-context lock is taken because FreeUseContext requires it to be held.
void FreeProviderBlock(ProviderObject* provider) noexcept {
    {
        std::lock_guard lock(g_useContextMutex);
        FreeUseContext(provider);
    }
    FreeBlock(provider, provider->size);
}

// The name and the public key are separate allocations and are freed first. The algorithm is
// shared and left alone.
void FreeKeyBlock(KeyObject* key) noexcept {
    if (key->name != nullptr) {
        Wipe(key->name, (std::char_traits<char16_t>::length(key->name) + 1) * sizeof(char16_t));
        std::free(key->name);
    }
    delete key->publicKey;
    FreeBlock(key, key->size);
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
    // Example: the name "Ab" gives chars 2 and nameBytes 6. The block is then
    // sizeof(ProviderObject) + 6 bytes, with the name and its terminator right after the header.
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    const std::size_t size = sizeof(ProviderObject) + nameBytes;
    auto* block = static_cast<ProviderObject*>(std::calloc(1, size));
    if (block == nullptr) return NTE_NO_MEMORY;
    // The recorded size lets FreeBlock wipe the whole block, inline name included.
    block->size = static_cast<DWORD>(size);
    block->magic = kProviderMagic;
    block->name = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(block->name, name, nameBytes);
    block->useContext = nullptr;
    // A block that failed to register was never given to any caller, so it is wiped and freed
    // directly.
    if (!Register(block, HandleKind::Provider)) {
        FreeBlock(block, size);
        return NTE_NO_MEMORY;
    }
    *provider = block;
    return ERROR_SUCCESS;
}

ProviderLease AcquireProvider(NCRYPT_PROV_HANDLE handle) noexcept {
    ProviderLease lease(HandleLease(handle, HandleKind::Provider));
    // The registry has already matched address and kind. Size and magic are a second check, on the
    // block's own contents.
    if (lease && (lease->size < sizeof(ProviderObject) || lease->magic != kProviderMagic)) {
        return {};
    }
    return lease;
}

SECURITY_STATUS CreateKeyObject(LPCWSTR name, KeyObject** key) noexcept {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxKeyNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    // Unlike the provider's inline name, the key name lives in its own allocation, which
    // FreeKeyBlock frees separately.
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
    // New keys allow decryption and signing. Length and export policy start at zero, and there is
    // no algorithm or public key yet.
    block->keyUsage = NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG;
    block->publicKeyPresent = false;
    block->algorithm = nullptr;
    block->publicKey = nullptr;
    if (!Register(block, HandleKind::Key)) {
        std::free(nameCopy);
        FreeBlock(block, sizeof(KeyObject));
        return NTE_NO_MEMORY;
    }
    *key = block;
    return ERROR_SUCCESS;
}

void DestroyKeyObject(KeyObject* key) noexcept {
    // This frees the key at once, without counting leases. That holds only while the handle value
    // has never reached a caller, so no lease can exist.
    Unregister(key);
    FreeKeyBlock(key);
}

KeyLease AcquireKey(NCRYPT_KEY_HANDLE handle) noexcept {
    KeyLease lease(HandleLease(handle, HandleKind::Key));
    if (lease && (lease->size < sizeof(KeyObject) || lease->magic != kKeyMagic)) return {};
    return lease;
}

HandleLease::HandleLease(std::uintptr_t handle, HandleKind kind) noexcept {
    // Zero marks an empty lease, so a null handle can never be leased.
    if (handle == 0) return;
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live == nullptr) return;
    const auto found = g_handles.live->find(handle);
    // A retired handle refuses new leases, although its block stays alive for the leases already
    // held. A registered address of the other kind is refused too.
    if (found == g_handles.live->end() || found->second.retired || found->second.kind != kind) {
        return;
    }
    ++found->second.leases;
    handle_ = handle;
}

HandleLease::~HandleLease() { Release(); }

// The source is emptied so that only one of the two leases releases.
HandleLease::HandleLease(HandleLease&& other) noexcept : handle_(other.handle_) {
    other.handle_ = 0;
}

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
    if (this != &other) {
        // The lease held before is given up first, which may destroy its block.
        Release();
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

bool HandleLease::Retire() noexcept {
    if (handle_ == 0) return false;
    std::lock_guard lock(g_handles.mutex);
    // handle_ is nonzero only while this lease counts toward the entry, so the entry is still in
    // the map.
    HandleEntry& entry = g_handles.live->at(handle_);
    if (entry.retired) return false;
    // This only marks the entry. The block stays until a Release sees the count reach zero, at the
    // latest when this caller's own lease ends.
    entry.retired = true;
    return true;
}

void HandleLease::Release() noexcept {
    if (handle_ == 0) return;
    // handle_ is cleared first, so a later Release on this lease does nothing.
    const std::uintptr_t handle = std::exchange(handle_, 0);
    HandleKind kind;
    {
        std::lock_guard lock(g_handles.mutex);
        const auto found = g_handles.live->find(handle);
        HandleEntry& entry = found->second;
        // Example: two leases are held and one holder retires. Its release leaves a count of 1 and
        // returns. The other release reaches 0 on a retired entry and frees the block.
        if (--entry.leases != 0 || !entry.retired) return;
        // The kind is copied out before the entry is erased, and the block is freed only after the
        // lock is dropped.
        kind = entry.kind;
        g_handles.live->erase(found);
    }
    // The last lease of a retired handle: nobody else can reach the block any more.
    if (kind == HandleKind::Key) {
        FreeKeyBlock(reinterpret_cast<KeyObject*>(handle));
    } else {
        FreeProviderBlock(reinterpret_cast<ProviderObject*>(handle));
    }
}

SECURITY_STATUS SetUseContext(ProviderObject* provider, const std::uint8_t* value,
                              std::size_t size) noexcept {
    std::lock_guard lock(g_useContextMutex);
    // The old value is freed before allocating, so a failed allocation leaves none stored rather
    // than the previous value.
    FreeUseContext(provider);
    // Whole characters plus a terminator, zero-filled so an odd or unterminated input still
    // reads as text.
    const std::size_t chars = (size + 1) / sizeof(char16_t) + 1;
    // Example: 3 bytes give (3 + 1) / 2 + 1 = 3 characters, or 6 bytes, of which 3 are copied and
    // 3 stay zero. 4 bytes also give 3 characters, and the last one is the terminator. calloc
    // provides the zeros.
    auto* copy = static_cast<char16_t*>(std::calloc(chars, sizeof(char16_t)));
    if (copy == nullptr) return NTE_NO_MEMORY;
    if (size != 0) std::memcpy(copy, value, size);
    provider->useContext = copy;
    return ERROR_SUCCESS;
}

bool GetUseContext(const ProviderObject* provider, std::u16string* value) {
    std::lock_guard lock(g_useContextMutex);
    if (provider->useContext == nullptr) return false;
    // assign stops at the first zero character. The terminator is added back so the caller can
    // write the text as a terminated string. Either step may throw bad_alloc.
    value->assign(provider->useContext);
    value->push_back(u'\0');
    return true;
}

SECURITY_STATUS SharedRsaAlgorithm(const RsaAlgorithm** algorithm) noexcept {
    std::lock_guard lock(g_algorithmMutex);
    if (g_rsaAlgorithm == nullptr) {
        // A failed nothrow new gives NTE_NO_MEMORY with nothing stored, so the next call tries
        // again.
        g_rsaAlgorithm = new (std::nothrow) RsaAlgorithm();
        if (g_rsaAlgorithm == nullptr) return NTE_NO_MEMORY;
    }
    *algorithm = g_rsaAlgorithm;
    return ERROR_SUCCESS;
}

// Deleting the map drops any entries still registered without freeing their blocks. From then on,
// new leases are refused until Register creates a map again.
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
