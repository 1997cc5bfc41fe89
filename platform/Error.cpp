#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace zentrika {

std::string_view ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidState: return "InvalidState";
        case ErrorKind::Argument: return "Argument";
        case ErrorKind::MissingArgument: return "MissingArgument";
        case ErrorKind::Cryptographic: return "Cryptographic";
        case ErrorKind::Format: return "Format";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::NotSupported: return "NotSupported";
        case ErrorKind::Platform: return "Platform";
        case ErrorKind::Json: return "Json";
        case ErrorKind::HttpTransport: return "HttpTransport";
    }
    return "Unknown";
}

Error::Error(ErrorKind kind, std::string message, std::string argumentName,
             std::int64_t platformCode)
    : std::runtime_error(message),
      kind_(kind),
      message_(std::move(message)),
      argumentName_(std::move(argumentName)),
      platformCode_(platformCode) {}

std::string Error::Describe() const {
    std::string text(ErrorKindName(kind_));
    text += ": ";
    text += message_;
    if (!argumentName_.empty()) text += " (argument: " + argumentName_ + ")";
    if (kind_ == ErrorKind::Platform) text += " (code " + std::to_string(platformCode_) + ")";
    return text;
}

Error Error::InvalidState(std::string message) {
    return Error(ErrorKind::InvalidState, std::move(message));
}
Error Error::Argument(std::string argumentName, std::string message) {
    return Error(ErrorKind::Argument, std::move(message), std::move(argumentName));
}
Error Error::MissingArgument(std::string argumentName, std::string message) {
    if (message.empty()) message = "Value cannot be null. (Parameter '" + argumentName + "')";
    return Error(ErrorKind::MissingArgument, std::move(message), std::move(argumentName));
}
Error Error::Cryptographic(std::string message) {
    return Error(ErrorKind::Cryptographic, std::move(message));
}
Error Error::Format(std::string message) { return Error(ErrorKind::Format, std::move(message)); }
Error Error::Timeout(std::string message) { return Error(ErrorKind::Timeout, std::move(message)); }
Error Error::NotSupported(std::string message) {
    return Error(ErrorKind::NotSupported, std::move(message));
}
Error Error::Platform(std::string message, std::int64_t code) {
    return Error(ErrorKind::Platform, std::move(message), {}, code);
}
Error Error::FromErrno(std::string_view what) {
    const int code = errno;
    return Platform(std::string(what) + ": " + std::strerror(code), code);
}

}  // namespace zentrika
