#pragma once

#include <stdexcept>
#include <string>

#include "platform/cng/NCrypt.h"

namespace zentrika::keytool {

// The key tool's exit codes: scripts rely on them, and --help documents them.
enum class ExitCode : int {
    Ok = 0,
    Failure = 1,              // reading the input or writing the output failed
    Usage = 2,                // bad command line
    CertificateNotFound = 3,  // no such certificate in the store, or it is not bound
    ProviderUnavailable = 4,  // provider not registered, registration refused, cannot load
    ProviderCallFailed = 5,   // an entry of the provider's table answered a failure status
};

// A failure that ends the tool with `code`; the message is printed on standard error.
class KeyToolError : public std::runtime_error {
public:
    KeyToolError(ExitCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ExitCode code() const noexcept { return code_; }

private:
    ExitCode code_;
};

// A provider entry that answered a failure status.
class ProviderCallError : public KeyToolError {
public:
    ProviderCallError(const std::string& entry, SECURITY_STATUS status);
    SECURITY_STATUS status() const noexcept { return status_; }

private:
    SECURITY_STATUS status_;
};

// "NTE_INTERNAL_ERROR (0x8009002D)"; "0x........" alone for a status without a known name.
std::string DescribeStatus(SECURITY_STATUS status);

}  // namespace zentrika::keytool
