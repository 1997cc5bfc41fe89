#pragma once

// The names of the provider's statuses, for every message that shows one: the key tool's
// errors and the provider's trace. One table: a status the provider starts answering gets its
// name here once.

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/cng/NCrypt.h"

namespace zentrika::cng {

// "NTE_BAD_KEYSET"...; null for a status without a name here.
inline const char* SecurityStatusName(SECURITY_STATUS status) noexcept {
    struct Named {
        SECURITY_STATUS status;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {ERROR_SUCCESS, "ERROR_SUCCESS"},
        {NTE_BAD_KEY, "NTE_BAD_KEY"},
        {NTE_BAD_SIGNATURE, "NTE_BAD_SIGNATURE"},
        {NTE_BAD_FLAGS, "NTE_BAD_FLAGS"},
        {NTE_BAD_KEY_STATE, "NTE_BAD_KEY_STATE"},
        {NTE_NO_MEMORY, "NTE_NO_MEMORY"},
        {NTE_BAD_KEYSET, "NTE_BAD_KEYSET"},
        {NTE_INVALID_HANDLE, "NTE_INVALID_HANDLE"},
        {NTE_INVALID_PARAMETER, "NTE_INVALID_PARAMETER"},
        {NTE_BUFFER_TOO_SMALL, "NTE_BUFFER_TOO_SMALL"},
        {NTE_NOT_SUPPORTED, "NTE_NOT_SUPPORTED"},
        {NTE_INTERNAL_ERROR, "NTE_INTERNAL_ERROR"},
    };
    for (const Named& named : kNames) {
        if (named.status == status) return named.name;
    }
    return nullptr;
}

// "NTE_INTERNAL_ERROR (0x8009002D)"; "0x........" alone for a status without a name.
inline std::string DescribeSecurityStatus(SECURITY_STATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(status)));
    const char* name = SecurityStatusName(status);
    return name == nullptr ? std::string(hex) : std::string(name) + " (" + hex + ")";
}

}  // namespace zentrika::cng
