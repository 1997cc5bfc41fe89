#include "ksp/Provider.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zentrika::ksp {
namespace {

constexpr DWORD kMaxKeyNameLength = 260;
constexpr DWORD kProviderVersion = 0x00010000;
constexpr DWORD kSecurityDescrSupport = 1;

// The use context is the one part of a provider that changes after creation.
std::mutex g_useContextMutex;

std::size_t TextBytes(const char16_t* text) {
    return (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
}

}  // namespace

std::optional<std::size_t> BoundedLength(LPCWSTR text, std::size_t max) noexcept {
    for (std::size_t i = 0; i <= max; ++i) {
        if (text[i] == u'\0') return i;
    }
    return std::nullopt;
}

struct Provider::PropertyEntry {
    const char16_t* name;
    Result (*read)(const Provider& provider, const Output& out);
};

const Provider::PropertyEntry Provider::kProperties[] = {
    {NCRYPT_IMPL_TYPE_PROPERTY,
     [](const Provider&, const Output& out) { return out.WriteDword(NCRYPT_IMPL_SOFTWARE_FLAG); }},
    {NCRYPT_MAX_NAME_LENGTH_PROPERTY,
     [](const Provider&, const Output& out) { return out.WriteDword(kMaxKeyNameLength); }},
    {NCRYPT_NAME_PROPERTY,
     [](const Provider& provider, const Output& out) { return out.WriteText(provider.name_); }},
    {NCRYPT_VERSION_PROPERTY,
     [](const Provider&, const Output& out) { return out.WriteDword(kProviderVersion); }},
    {NCRYPT_USE_CONTEXT_PROPERTY,
     [](const Provider& provider, const Output& out) -> Result {
         std::u16string context;
         {
             std::lock_guard lock(g_useContextMutex);
             if (provider.useContext_ == nullptr) return NTE_INTERNAL_ERROR;
             context = provider.useContext_;
         }
         return out.WriteText(context);
     }},
    {NCRYPT_SECURITY_DESCR_SUPPORT_PROPERTY,
     [](const Provider&, const Output& out) { return out.WriteDword(kSecurityDescrSupport); }},
};

Result Provider::Create(LPCWSTR name, NCRYPT_PROV_HANDLE* handle) noexcept {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    const std::size_t size = sizeof(Provider) + nameBytes;
    auto* block = static_cast<Provider*>(std::calloc(1, size));
    if (block == nullptr) return NTE_NO_MEMORY;
    block->size_ = static_cast<DWORD>(size);
    block->magic_ = kMagic;
    block->name_ = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(block->name_, name, nameBytes);
    block->useContext_ = nullptr;
    if (!RegisterHandle(block, HandleKind::Provider)) {
        Wipe(block, size);
        std::free(block);
        return NTE_NO_MEMORY;
    }
    *handle = reinterpret_cast<NCRYPT_PROV_HANDLE>(block);
    return ERROR_SUCCESS;
}

ProviderLease Provider::Acquire(NCRYPT_PROV_HANDLE handle) noexcept {
    ProviderLease lease(HandleLease(handle, HandleKind::Provider));
    if (lease && (lease->size_ < sizeof(Provider) || lease->magic_ != kMagic)) return {};
    return lease;
}

void Provider::Destroy(Provider* provider) noexcept {
    {
        std::lock_guard lock(g_useContextMutex);
        provider->FreeUseContext();
    }
    const std::size_t size = provider->size_;
    Wipe(provider, size);
    std::free(provider);
}

void Provider::FreeUseContext() noexcept {
    if (useContext_ == nullptr) return;
    Wipe(useContext_, TextBytes(useContext_));
    std::free(useContext_);
    useContext_ = nullptr;
}

Result Provider::GetProperty(std::u16string_view property, const Output& out) const {
    for (const PropertyEntry& entry : kProperties) {
        if (property == entry.name) return entry.read(*this, out);
    }
    return NTE_NOT_SUPPORTED;
}

Result Provider::SetProperty(std::u16string_view property, ByteView value) {
    if (property != NCRYPT_USE_CONTEXT_PROPERTY) return NTE_NOT_SUPPORTED;
    std::lock_guard lock(g_useContextMutex);
    FreeUseContext();
    // Whole characters plus a terminator, zero-filled so an odd or unterminated input still
    // reads as text.
    const std::size_t chars = (value.size() + 1) / sizeof(char16_t) + 1;
    auto* copy = static_cast<char16_t*>(std::calloc(chars, sizeof(char16_t)));
    if (copy == nullptr) return NTE_NO_MEMORY;
    if (!value.empty()) std::memcpy(copy, value.data(), value.size());
    useContext_ = copy;
    return ERROR_SUCCESS;
}

}  // namespace zentrika::ksp
