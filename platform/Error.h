#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentrika {

// The kinds of failure the agent side raises. Tests assert kind and message.
enum class ErrorKind {
    InvalidState,
    Argument,
    MissingArgument,
    Cryptographic,
    Format,
    Timeout,
    NotSupported,
    Platform,
    Json,
    HttpTransport,
};

std::string_view ErrorKindName(ErrorKind kind);

// The one exception type of the project. `argumentName` is set for argument and
// missing-argument errors, `platformCode` for platform errors (errno or the mapped status).
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string message, std::string argumentName = {},
          std::int64_t platformCode = 0);

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& argumentName() const noexcept { return argumentName_; }
    std::int64_t platformCode() const noexcept { return platformCode_; }

    // "<Kind>: <message>" (plus the argument or code when present), for trace lines.
    std::string Describe() const;

    static Error InvalidState(std::string message);
    static Error Argument(std::string argumentName, std::string message);
    static Error MissingArgument(std::string argumentName, std::string message = {});
    static Error Cryptographic(std::string message);
    static Error Format(std::string message);
    static Error Timeout(std::string message);
    static Error NotSupported(std::string message);
    static Error Platform(std::string message, std::int64_t code);
    // A platform error from the current errno, with `what` naming the failed call.
    static Error FromErrno(std::string_view what);

private:
    ErrorKind kind_;
    std::string message_;
    std::string argumentName_;
    std::int64_t platformCode_;
};

}  // namespace zentrika
