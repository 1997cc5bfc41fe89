/*
 * Turns CNG security statuses into readable text and builds ProviderCallError, whose message names
 * the failing entry and its status and whose exit code is ProviderCallFailed.
 */
#include "tools/keytool/KeyToolError.h"

#include "platform/cng/StatusNames.h"

namespace zentrika::keytool {

std::string DescribeStatus(SECURITY_STATUS status) {
    return cng::DescribeSecurityStatus(status);
}

ProviderCallError::ProviderCallError(const std::string& entry, SECURITY_STATUS status)
    : KeyToolError(ExitCode::ProviderCallFailed, entry + " failed: " + DescribeStatus(status)),
      status_(status) {}

}  // namespace zentrika::keytool
