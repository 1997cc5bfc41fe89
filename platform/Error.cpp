/*
 * Names error kinds and service faults, maps HTTP statuses to faults, and builds Error values
 * through named factories. Each factory fixes the kind and sets only the extra field that kind
 * carries: the argument name, the platform code, the HTTP status or the transport details. The
 * fault is not stored; serviceFault() derives it from httpStatus_ whenever it is asked. Describe
 * turns these fields into one trace line.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace zentrika {

// Values outside the enumerators, such as a cast integer, are named "Unknown".
std::string_view ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidState:
            return "InvalidState";
        case ErrorKind::Argument:
            return "Argument";
        case ErrorKind::MissingArgument:
            return "MissingArgument";
        case ErrorKind::Cryptographic:
            return "Cryptographic";
        case ErrorKind::Format:
            return "Format";
        case ErrorKind::Timeout:
            return "Timeout";
        case ErrorKind::NotSupported:
            return "NotSupported";
        case ErrorKind::Platform:
            return "Platform";
        case ErrorKind::Json:
            return "Json";
        case ErrorKind::HttpTransport:
            return "HttpTransport";
        case ErrorKind::Cancelled:
            return "Cancelled";
    }
    return "Unknown";
}

std::string_view ServiceFaultName(ServiceFault fault) {
    switch (fault) {
        case ServiceFault::None:
            return "None";
        case ServiceFault::Unauthenticated:
            return "Unauthenticated";
        case ServiceFault::Forbidden:
            return "Forbidden";
        case ServiceFault::NotFound:
            return "NotFound";
        case ServiceFault::ServiceFailure:
            return "ServiceFailure";
        case ServiceFault::Rejected:
            return "Rejected";
    }
    return "Unknown";
}

// A status of 0 means no HTTP answer at all, so it maps to None. Other examples: 503 gives
// ServiceFailure, while 302 and 418 give Rejected.
ServiceFault ServiceFaultOfStatus(long httpStatus) {
    if (httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299)) return ServiceFault::None;
    if (httpStatus == 401) return ServiceFault::Unauthenticated;
    if (httpStatus == 403) return ServiceFault::Forbidden;
    if (httpStatus == 404) return ServiceFault::NotFound;
    if (httpStatus >= 500 && httpStatus <= 599) return ServiceFault::ServiceFailure;
    return ServiceFault::Rejected;
}

// The base class is always initialised first, so what() receives a copy of the message before the
// message is moved into message_.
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
    // The code is shown only for platform errors. Platform("Cannot read", 13) describes as
    // "Platform: Cannot read (code 13)".
    if (kind_ == ErrorKind::Platform) text += " (code " + std::to_string(platformCode_) + ")";
    if (httpStatus_ != 0) text += " (HTTP " + std::to_string(httpStatus_) + ")";
    return text;
}

Error Error::InvalidState(std::string message) {
    return Error(ErrorKind::InvalidState, std::move(message));
}
Error Error::Argument(std::string argumentName, std::string message) {
    return Error(ErrorKind::Argument, std::move(message), std::move(argumentName));
}
Error Error::MissingArgument(std::string argumentName, std::string message) {
    // An empty message is replaced with a default; for the argument "path" it becomes "Value
    // cannot be null. (Parameter 'path')".
    if (message.empty()) message = "Value cannot be null. (Parameter '" + argumentName + "')";
    return Error(ErrorKind::MissingArgument, std::move(message), std::move(argumentName));
}
Error Error::Cryptographic(std::string message) {
    return Error(ErrorKind::Cryptographic, std::move(message));
}
Error Error::Format(std::string message) {
    return Error(ErrorKind::Format, std::move(message));
}
Error Error::Transport(TransportFailure failure, std::string url, std::string message) {
    const ErrorKind kind =
        failure == TransportFailure::TimedOut ? ErrorKind::Timeout : ErrorKind::HttpTransport;
    // Only TimedOut gives the Timeout kind; every other failure gives HttpTransport.
    Error error(kind, std::move(message));
    error.transportFailure_ = failure;
    error.transportUrl_ = std::move(url);
    return error;
}

Error Error::Timeout(std::string message) {
    return Error(ErrorKind::Timeout, std::move(message));
}
Error Error::NotSupported(std::string message) {
    return Error(ErrorKind::NotSupported, std::move(message));
}
Error Error::Platform(std::string message, std::int64_t code) {
    return Error(ErrorKind::Platform, std::move(message), {}, code);
}
Error Error::HttpStatus(std::string message, long httpStatus) {
    // The kind is InvalidState; callers distinguish these errors by httpStatus() and
    // serviceFault().
    Error error(ErrorKind::InvalidState, std::move(message));
    error.httpStatus_ = httpStatus;
    return error;
}
Error Error::Cancelled(std::string message) {
    return Error(ErrorKind::Cancelled, std::move(message));
}
Error Error::FromErrno(std::string_view what) {
    // errno is read first, before building the string, which could change it.
    const int code = errno;
    return Platform(std::string(what) + ": " + std::strerror(code), code);
}

}  // namespace zentrika
