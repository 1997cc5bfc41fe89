#pragma once

// The provider object behind a provider handle: the name it was opened with and the use
// context, its one value that changes after creation. Its properties are a table of names.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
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

// Owned by the handle registry from Create on. Its texts are overwritten with zeros when it
// goes.
class Provider final : public HandleObject {
public:
    // Longest provider name: 65535 bytes with the terminator.
    static constexpr std::size_t kMaxNameChars = 65535 / 2 - 1;

    // NTE_INVALID_PARAMETER for a name that is too long.
    static Result Create(LPCWSTR name, NCRYPT_PROV_HANDLE* handle);
    // A lease on a valid provider handle; empty for a null, foreign or freed one.
    static ProviderLease Acquire(NCRYPT_PROV_HANDLE handle) noexcept;

    explicit Provider(std::u16string name) : name_(std::move(name)) {}
    ~Provider() override;

    // "Impl Type", "Max Name Length", "Name", "Version", "Use Context" (none stored:
    // NTE_INTERNAL_ERROR), "Security Descr Support"; any other name NTE_NOT_SUPPORTED.
    Result GetProperty(std::u16string_view property, const Output& out) const;
    // "Use Context" only (a copy of the bytes, kept terminated as text; running out of memory
    // leaves none stored); any other name NTE_NOT_SUPPORTED.
    Result SetProperty(std::u16string_view property, ByteView value);

private:
    struct PropertyEntry;
    static const PropertyEntry kProperties[];

    // The use context as text: up to its first terminator. None when none is stored.
    std::optional<std::u16string> UseContext() const;

    std::u16string name_;
    mutable std::mutex useContextMutex_;
    std::u16string useContext_;  // guarded by useContextMutex_; empty: none stored
};

}  // namespace zentrika::ksp
