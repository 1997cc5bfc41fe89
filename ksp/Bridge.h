#pragma once

// What the provider's entries share: the Result of a provider or key operation, where a value
// goes (Output), the flag check, and the trace of one call. Entries.h holds the typed bridges,
// Exports.cpp the function table and the guard that resolves every call.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/EntryTrace.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// The outcome of a provider or key operation: the status its entry returns.
struct [[nodiscard]] Result {
    SECURITY_STATUS status = ERROR_SUCCESS;

    constexpr Result() = default;
    // Implicit, so that a check reads `return NTE_BAD_FLAGS;`.
    constexpr Result(SECURITY_STATUS value)
        : status(value) {}  // NOLINT(google-explicit-constructor)
    constexpr bool ok() const { return status == ERROR_SUCCESS; }
};

// Where a value goes: the caller's buffer (none for a size query), its size, and the size out.
struct Output {
    PBYTE buffer = nullptr;
    DWORD size = 0;
    DWORD* resultSize = nullptr;

    // The size always; the value only into a buffer that is given and large enough.
    Result Write(const void* value, DWORD valueSize) const {
        *resultSize = valueSize;
        if (buffer == nullptr) return ERROR_SUCCESS;
        if (size < valueSize) return NTE_BUFFER_TOO_SMALL;
        if (valueSize != 0) std::memcpy(buffer, value, valueSize);
        return ERROR_SUCCESS;
    }
    Result WriteDword(DWORD value) const { return Write(&value, sizeof value); }
    // A text value: UTF-16 units with their terminator.
    Result WriteText(std::u16string_view text) const {
        const std::u16string withTerminator = std::u16string(text) + u'\0';
        return Write(withTerminator.data(),
                     static_cast<DWORD>(withTerminator.size() * sizeof(char16_t)));
    }
};

// Flags outside `allowed`.
constexpr bool HasFlagsOutside(DWORD flags, DWORD allowed) {
    return (flags & ~allowed) != 0;
}

// Environment variable that turns the trace on when it is "1": each entry then writes one line
// to standard error with its name, the key it worked on (if any), its result and the reason of
// a failure when one is known (platform/EntryTrace.h). Read once.
inline constexpr char kTraceVariable[] = "ZENTRIKA_KSP_TRACE";

bool TraceEnabled() noexcept;

// The trace of one call of an entry.
class EntryTrace : public platform::EntryTrace {
public:
    explicit EntryTrace(const char* entry) noexcept : platform::EntryTrace("zentrika-ksp", entry) {}

    // Names the key (its UTF-8 form) as key="...".
    void Key(const char16_t* name);
    // Writes the line with the status's name (platform/cng/StatusNames.h).
    void Finish(SECURITY_STATUS status) noexcept;
};

}  // namespace zentrika::ksp
