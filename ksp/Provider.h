#pragma once

// The provider object behind a provider handle: the name it was opened with and the use
// context, its one value that changes after creation. Its properties are a table of names.

#include <cstddef>
#include <optional>
#include <string_view>

#include "ksp/Bridge.h"
#include "ksp/Handles.h"
#include "platform/SecureBuffer.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// The characters of `text` before its terminator, or none when there are more than `max`.
// Reads at most max + 1 characters.
std::optional<std::size_t> BoundedLength(LPCWSTR text, std::size_t max) noexcept;

// Longest property name accepted by the property entries.
inline constexpr std::size_t kMaxPropertyNameChars = 64;

class Provider;
using ProviderLease = ObjectLease<Provider>;

// One heap block: size and magic first (checked on every call), the fixed part, then the copy
// of the name. Overwritten with zeros before it is freed.
class Provider {
public:
    static constexpr DWORD kMagic = 0x53504C50;
    // Longest provider name: 65535 bytes with the terminator.
    static constexpr std::size_t kMaxNameChars = 65535 / 2 - 1;

    // NTE_INVALID_PARAMETER for a name that is too long, NTE_NO_MEMORY when out of memory.
    static Result Create(LPCWSTR name, NCRYPT_PROV_HANDLE* handle) noexcept;
    // A lease on a valid provider handle; empty for a null, foreign, freed or damaged one.
    static ProviderLease Acquire(NCRYPT_PROV_HANDLE handle) noexcept;
    // Frees the block (the registry calls it when the last lease of a freed handle ends).
    static void Destroy(Provider* provider) noexcept;

    // "Impl Type", "Max Name Length", "Name", "Version", "Use Context" (none stored:
    // NTE_INTERNAL_ERROR), "Security Descr Support"; any other name NTE_NOT_SUPPORTED.
    Result GetProperty(std::u16string_view property, const Output& out) const;
    // "Use Context" only (a copy of the bytes, kept terminated as text; NTE_NO_MEMORY leaves
    // none stored); any other name NTE_NOT_SUPPORTED.
    Result SetProperty(std::u16string_view property, ByteView value);

private:
    struct PropertyEntry;
    static const PropertyEntry kProperties[];

    void FreeUseContext() noexcept;

    DWORD size_;
    DWORD magic_;
    char16_t* name_;        // copy with terminator, in the same block after this part
    char16_t* useContext_;  // heap copy with terminator, or null; guarded by a lock of its own
};

}  // namespace zentrika::ksp
