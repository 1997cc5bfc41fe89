#pragma once

#include <cstring>
#include <new>
#include <string_view>

#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// Runs an entry's body so that no exception ever reaches the host application.
template <class Body>
SECURITY_STATUS GuardEntry(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

// The common ending of a property query: the size always, the value only into a buffer that
// is given and large enough.
inline SECURITY_STATUS WriteProperty(const void* value, DWORD size, PBYTE output, DWORD outputSize,
                                     DWORD* resultSize) noexcept {
    *resultSize = size;
    if (output == nullptr) return ERROR_SUCCESS;
    if (outputSize < size) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(output, value, size);
    return ERROR_SUCCESS;
}

inline SECURITY_STATUS WriteDword(DWORD value, PBYTE output, DWORD outputSize,
                                  DWORD* resultSize) noexcept {
    return WriteProperty(&value, sizeof value, output, outputSize, resultSize);
}

// A text property: UTF-16 units, the terminator included in the view.
inline SECURITY_STATUS WriteText(std::u16string_view textWithTerminator, PBYTE output,
                                 DWORD outputSize, DWORD* resultSize) noexcept {
    return WriteProperty(textWithTerminator.data(),
                         static_cast<DWORD>(textWithTerminator.size() * sizeof(char16_t)), output,
                         outputSize, resultSize);
}

// Flags outside `allowed`.
constexpr bool HasFlagsOutside(DWORD flags, DWORD allowed) {
    return (flags & ~allowed) != 0;
}

}  // namespace zentrika::ksp
