#include "tools/keytool/KeyToolError.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace zentrika::keytool {
namespace {

struct NamedStatus {
    SECURITY_STATUS status;
    const char* name;
};

constexpr NamedStatus kStatusNames[] = {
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

}  // namespace

std::string DescribeStatus(SECURITY_STATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(status)));
    for (const auto& named : kStatusNames) {
        if (named.status == status) return std::string(named.name) + " (" + hex + ")";
    }
    return hex;
}

ProviderCallError::ProviderCallError(const std::string& entry, SECURITY_STATUS status)
    : KeyToolError(ExitCode::ProviderCallFailed, entry + " failed: " + DescribeStatus(status)),
      status_(status) {}

}  // namespace zentrika::keytool
