#pragma once

// Turns one opened pipe request (type and payload) into a status and a response payload by
// calling the key services. Every failure becomes the generic error answer; its cause goes
// only to the diagnostic trace on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"
#include "protocol/Protocol.h"
#include "server/PublicBlobCache.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::server {

using protocol::ErrorCode;
using protocol::kStatusError;
using protocol::kStatusSuccess;
using protocol::MessageType;

// How a request of a known type ended, as a user is told about it.
enum class OperationOutcome {
    Served,   // answered with the key's result
    Refused,  // declined: no certificate under the name, no session or master password, a
              // request the agent does not serve (argument, padding, malformed payload)
    Failed,   // tried and failed (the certificate service, the key, the cryptography)
};

struct ProcessResult {
    std::uint32_t status = kStatusSuccess;
    SecureBytes payload;  // may hold decrypted data: wiped when freed
    // The key name the request asked for (empty when it could not be read) and how it ended;
    // for reports only, never sent.
    std::string keyName;
    OperationOutcome outcome = OperationOutcome::Served;
};

class MessageProcessor {
public:
    // The services are borrowed: they must outlive the processor.
    MessageProcessor(ISignService& signService, ICertService& certService,
                     IDecryptService& decryptService);

    // Never throws for any type or payload.
    ProcessResult ProcessMessage(std::uint32_t type, ByteView payload) noexcept;

    // Status 0xFFFFFFFF; payload = code, UTF-8 byte count of the message (none counts as
    // empty), the message bytes.
    static ProcessResult BuildErrorResponse(std::int32_t code,
                                            std::optional<std::string_view> message);

private:
    // Whether a certificate is loaded under the name (for the outcome of a failed request).
    bool IsLoaded(const std::string& keyName) noexcept;
    // Each sets `keyName` as soon as the payload names it; the caller puts it on the result.
    ProcessResult HandlePublicKeyRequest(ByteView payload, std::string& keyName);
    ProcessResult HandleSignHashRequest(ByteView payload, std::string& keyName);
    ProcessResult HandleDecryptRequest(ByteView payload, std::string& keyName);
    static void TraceFailure(std::uint32_t type, std::exception_ptr failure) noexcept;

    ISignService& signService_;
    ICertService& certService_;
    IDecryptService& decryptService_;
    PublicBlobCache publicBlobs_;
};

}  // namespace zentrika::server
