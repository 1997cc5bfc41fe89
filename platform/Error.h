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
    Cancelled,  // the operation was cancelled (shutdown, or its caller gave up)
};

std::string_view ErrorKindName(ErrorKind kind);

// What an HTTP status of the certificate service means to the user: a window tells a wrong
// password (Unauthenticated) from an outage (ServiceFailure) by this, not by the text.
enum class ServiceFault {
    None,             // no HTTP status (a local, transport or format failure)
    Unauthenticated,  // 401
    Forbidden,        // 403
    NotFound,         // 404
    ServiceFailure,   // 5xx
    Rejected,         // any other non-success status (400, 409, ...)
};

// What went wrong on the way to an HTTP service, so that a window can tell the user what
// happened and what to check.
enum class TransportFailure {
    None,                    // not a transport failure
    ConnectionRefused,       // nothing answered at the address
    NameNotResolved,         // the host name is unknown
    TimedOut,                // no complete answer within the time-out
    CertificateNotVerified,  // the server's TLS certificate could not be verified
    BodyTooLarge,            // the answer exceeded the size limit
    Other,                   // any other failure of the transfer
};

std::string_view ServiceFaultName(ServiceFault fault);
ServiceFault ServiceFaultOfStatus(long httpStatus);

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
    // The HTTP status of the answer that caused the error; 0 when there was none.
    long httpStatus() const noexcept { return httpStatus_; }
    ServiceFault serviceFault() const noexcept { return ServiceFaultOfStatus(httpStatus_); }
    // For a failed HTTP transfer: what failed and the address of the request; None and empty
    // otherwise.
    TransportFailure transportFailure() const noexcept { return transportFailure_; }
    const std::string& transportUrl() const noexcept { return transportUrl_; }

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
    // An invalid-state error for a non-success answer of the service, carrying its status.
    static Error HttpStatus(std::string message, long httpStatus);
    static Error Cancelled(std::string message = "The operation was canceled.");
    // A failed HTTP transfer to `url`: kind Timeout for TransportFailure::TimedOut, otherwise
    // HttpTransport.
    static Error Transport(TransportFailure failure, std::string url, std::string message);

private:
    ErrorKind kind_;
    std::string message_;
    std::string argumentName_;
    std::int64_t platformCode_;
    long httpStatus_ = 0;
    TransportFailure transportFailure_ = TransportFailure::None;
    std::string transportUrl_;
};

}  // namespace zentrika
