/*
 * Builds the provider object behind a provider handle. Create bounds the name, wraps it in a
 * Provider and gives it to the handle registry, and Acquire leases it back by handle. Property
 * reads go through a table that maps names to readers. The use context, the one writable property,
 * is kept under its own mutex.
 */
#include "ksp/Provider.h"

#include <cstring>
#include <memory>

namespace zentrika::ksp {
namespace {

constexpr DWORD kMaxKeyNameLength = 260;
constexpr DWORD kProviderVersion = 0x00010000;
constexpr DWORD kSecurityDescrSupport = 1;

void WipeText(std::u16string& text) noexcept {
    Wipe(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

}  // namespace

// Reads at most max + 1 characters. With max 2, "ab" yields 2, while "abc" has no terminator among
// its first three characters and yields none.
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

// GetProperty searches this table in order for an exact name match; a name that is not listed gets
// NTE_NOT_SUPPORTED.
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
         // With no context stored this reads as NTE_INTERNAL_ERROR. The temporary copy is zeroed
         // once it has been written out.
         std::optional<std::u16string> context = provider.UseContext();
         if (!context) return NTE_INTERNAL_ERROR;
         const Result written = out.WriteText(*context);
         WipeText(*context);
         return written;
     }},
    {NCRYPT_SECURITY_DESCR_SUPPORT_PROPERTY,
     [](const Provider&, const Output& out) { return out.WriteDword(kSecurityDescrSupport); }},
};

Result Provider::Create(LPCWSTR name, NCRYPT_PROV_HANDLE* handle) {
    // The name may have at most kMaxNameChars characters, which is 32766, before its terminator.
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    *handle = RegisterHandle(std::make_unique<Provider>(std::u16string(name, *chars)),
                             HandleKind::Provider);
    return ERROR_SUCCESS;
}

ProviderLease Provider::Acquire(NCRYPT_PROV_HANDLE handle) noexcept {
    return ProviderLease(HandleLease(handle, HandleKind::Provider));
}

Provider::~Provider() {
    WipeText(name_);
    WipeText(useContext_);
}

std::optional<std::u16string> Provider::UseContext() const {
    std::lock_guard lock(useContextMutex_);
    if (useContext_.empty()) return std::nullopt;
    // Building from c_str stops at the first zero, so bytes after an embedded terminator are not
    // returned. A zero-length value still stores one terminator, so it reads as an empty string
    // rather than none.
    return std::u16string(useContext_.c_str());
}

Result Provider::GetProperty(std::u16string_view property, const Output& out) const {
    for (const PropertyEntry& entry : kProperties) {
        if (property == entry.name) return entry.read(*this, out);
    }
    return NTE_NOT_SUPPORTED;
}

Result Provider::SetProperty(std::u16string_view property, ByteView value) {
    if (property != NCRYPT_USE_CONTEXT_PROPERTY) return NTE_NOT_SUPPORTED;
    std::lock_guard lock(useContextMutex_);
    // The old value is zeroed and cleared first, so a bad_alloc from the allocation below leaves
    // none stored.
    WipeText(useContext_);
    // Whole characters plus a terminator, zero-filled so an odd or unterminated input still
    // reads as text.
    std::u16string copy((value.size() + 1) / sizeof(char16_t) + 1, u'\0');
    // Example: 5 bytes give (5 + 1) / 2 + 1 = 4 characters. The 5 bytes are copied and the last 3
    // bytes stay zero. 0 bytes give only the terminator.
    if (!value.empty()) std::memcpy(copy.data(), value.data(), value.size());
    useContext_ = std::move(copy);
    return ERROR_SUCCESS;
}

}  // namespace zentrika::ksp
