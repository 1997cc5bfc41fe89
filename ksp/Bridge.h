#pragma once

// How every entry of the function table is built: it validates its handles, pointers and flags
// in order, calls a Provider or a Key, and resolves the Result that comes back into the status
// it returns. RunEntry is the one place where that happens: it keeps every exception inside the
// library and writes the opt-in trace line.

#include <cstring>
#include <new>
#include <string>
#include <string_view>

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
// to standard error with its name, the key it worked on (if any) and its result. Nothing else
// is ever written: no hash, no data, no secret.
inline constexpr char kTraceVariable[] = "ZENTRIKA_KSP_TRACE";

// What an entry tells the trace besides its name and result.
class EntryTrace {
public:
    // Records the key name (a copy: the key may be gone when the line is written).
    void Key(const char16_t* name);
    const std::u16string& KeyName() const { return keyName_; }

private:
    std::u16string keyName_;
};

bool TraceEnabled() noexcept;
void WriteTrace(const char* entry, const EntryTrace& trace, SECURITY_STATUS status) noexcept;

// Runs an entry's body, `Result body(EntryTrace&)`, and resolves its result.
template <class Body>
SECURITY_STATUS RunEntry(const char* entry, Body&& body) noexcept {
    EntryTrace trace;
    SECURITY_STATUS status = NTE_INTERNAL_ERROR;
    try {
        status = body(trace).status;
    } catch (const std::bad_alloc&) {
        status = NTE_NO_MEMORY;
    } catch (...) {
        status = NTE_INTERNAL_ERROR;
    }
    if (TraceEnabled()) WriteTrace(entry, trace, status);
    return status;
}

}  // namespace zentrika::ksp
