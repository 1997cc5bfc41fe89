/*
 * Turns one request into an answer by dispatching on its type to one of three handlers. Each
 * handler decodes the payload, calls the certificate, signing or decryption service, and wraps the
 * result. Any exception a handler raises is traced to standard error and classed as Refused or
 * Failed by OutcomeOf and IsLoaded. It is then replaced by the generic ProcessingFailed answer,
 * which keeps whatever key name the handler had read. An unknown type gets UnknownMessageType at
 * once, with no trace and an empty key name.
 */
#include "server/MessageProcessor.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "platform/Endian.h"
#include "platform/Error.h"
#include "protocol/Messages.h"

namespace zentrika::server {
namespace {

using protocol::kPadOaepFlag;
using protocol::kPadPkcs1Flag;
using protocol::kPadPssFlag;

ProcessResult Success(SecureBytes payload) {
    // The key name is left empty here; ProcessMessage fills it in after the handler returns.
    return {kStatusSuccess, std::move(payload), {}, OperationOutcome::Served};
}

// The outcome stays Failed; callers that decline a request overwrite it.
ProcessResult OperationFailed(ErrorCode code) {
    return MessageProcessor::BuildErrorResponse(static_cast<std::int32_t>(code),
                                                protocol::kOperationFailedMessage);
}

// Rethrowing recovers the exception's type: an Error gives its own description, any other standard
// exception gives what().
std::string DescribeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.Describe();
    } catch (const std::exception& error) {
        return std::string("Exception: ") + error.what();
    } catch (...) {
        return "Unknown failure";
    }
}

// A failure the agent chose (the request cannot be served as asked) against one it met. An
// error answer of the certificate service is one met, whatever kind it was raised as.
OperationOutcome OutcomeOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        // Any nonzero HTTP status counts as Failed before the kind is looked at, so a Format error
        // carrying 404 is Failed, not Refused.
        if (error.httpStatus() != 0) return OperationOutcome::Failed;
        switch (error.kind()) {
            case ErrorKind::InvalidState:
            case ErrorKind::Argument:
            case ErrorKind::MissingArgument:
            case ErrorKind::NotSupported:
            case ErrorKind::Format:
                return OperationOutcome::Refused;
            default:
                return OperationOutcome::Failed;
        }
    } catch (...) {
        return OperationOutcome::Failed;
    }
}

// Eight hex digits and the terminator fit the 9 chars; flags 0x10 give "00000010".
std::string HexFlags(std::uint32_t flags) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", flags);
    return text;
}

}  // namespace

MessageProcessor::MessageProcessor(ISignService& signService, ICertService& certService,
                                   IDecryptService& decryptService)
    : signService_(signService), certService_(certService), decryptService_(decryptService) {}

ProcessResult MessageProcessor::ProcessMessage(std::uint32_t type, ByteView payload) noexcept {
    // keyName lives outside the try so the catch still sees a name a handler set before throwing.
    std::string keyName;
    OperationOutcome outcome = OperationOutcome::Failed;
    try {
        ProcessResult result;
        switch (static_cast<MessageType>(type)) {
            case MessageType::PublicKeyRequest:
                result = HandlePublicKeyRequest(payload, keyName);
                break;
            case MessageType::SignHashRequest:
                result = HandleSignHashRequest(payload, keyName);
                break;
            case MessageType::DecryptRequest:
                result = HandleDecryptRequest(payload, keyName);
                break;
            default:
                // The return is direct, so the catch, its trace and the key name are all skipped.
                return OperationFailed(ErrorCode::UnknownMessageType);
        }
        result.keyName = keyName;
        return result;
    } catch (...) {
        TraceFailure(type, std::current_exception());
        outcome = OutcomeOf(std::current_exception());
        // A signature or decryption for a certificate that is not loaded is declined, as a
        // public-key request for one is, whatever the key services raised.
        if (outcome == OperationOutcome::Failed && !keyName.empty() && !IsLoaded(keyName))
            outcome = OperationOutcome::Refused;
    }
    // Building the error answer allocates and can throw, so it has its own try to keep the
    // noexcept promise.
    try {
        ProcessResult result = OperationFailed(ErrorCode::ProcessingFailed);
        result.keyName = std::move(keyName);
        result.outcome = outcome;
        return result;
    } catch (...) {
        // Out of memory for 25 bytes: an empty error answer is all that is left.
        return ProcessResult{kStatusError, {}, {}, OperationOutcome::Failed};
    }
}

bool MessageProcessor::IsLoaded(const std::string& keyName) noexcept {
    try {
        return certService_.GetCertificate(keyName).has_value();
    } catch (...) {
        // When the lookup itself throws, true is reported so the outcome is not lowered to
        // Refused.
        return true;  // unknown: the failure stays one met
    }
}

ProcessResult MessageProcessor::HandlePublicKeyRequest(ByteView payload, std::string& keyName) {
    keyName = protocol::DecodeKeyName(payload);
    const std::optional<Bytes> certificate = certService_.GetCertificate(keyName);
    if (!certificate) {
        ProcessResult refused = OperationFailed(ErrorCode::CertificateNotLoaded);
        // A missing certificate is declined here without an exception, so nothing is traced.
        refused.outcome = OperationOutcome::Refused;
        return refused;
    }
    // The blob comes from publicBlobs_, which is built from the certificate bytes just fetched.
    return Success(ToSecure(publicBlobs_.BlobFor(*certificate)));
}

ProcessResult MessageProcessor::HandleSignHashRequest(ByteView payload, std::string& keyName) {
    const protocol::SignHashRequest request = protocol::DecodeSignHashRequest(payload);
    keyName = request.keyName;
    // The flags word is optional: a request that ends after the name signs with PKCS#1 v1.5.
    const std::uint32_t flags = request.flags.value_or(0);
    // Any flags word with the PSS bit set selects PSS, whatever other bits it carries. PSS gets
    // the hash's byte count, 32 for a 32-byte hash.
    const crypto::SignaturePadding padding =
        (flags & kPadPssFlag) != 0
            ? crypto::SignaturePadding::Pss(static_cast<int>(request.hash.size()))
            : crypto::SignaturePadding::Pkcs1();
    return Success(ToSecure(signService_.SignHash(request.hash, request.keyName, padding)));
}

ProcessResult MessageProcessor::HandleDecryptRequest(ByteView payload, std::string& keyName) {
    const protocol::DecryptRequest request = protocol::DecodeDecryptRequest(payload);
    keyName = request.keyName;
    const std::uint32_t flags = request.flags;
    crypto::EncryptionPadding padding;
    // The match is exact, so zero or a word combining bits is unsupported. That throws
    // NotSupported, which OutcomeOf classes as Refused.
    if (flags == kPadPkcs1Flag) {
        padding = crypto::EncryptionPadding::Pkcs1();
    } else if (flags == kPadOaepFlag) {
        padding = crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1);
    } else {
        throw Error::NotSupported("Decrypt flags no soportados: 0x" + HexFlags(flags));
    }
    // The decryption service already returns SecureBytes, so no ToSecure is needed here.
    return Success(decryptService_.Decrypt(request.data, request.keyName, padding));
}

ProcessResult MessageProcessor::BuildErrorResponse(std::int32_t code,
                                                   std::optional<std::string_view> message) {
    // A missing message is encoded as an empty one, with a byte count of zero.
    return ProcessResult{kStatusError,
                         ToSecure(protocol::EncodeErrorPayload(
                             code, message.value_or(std::string_view{}))),
                         {},
                         OperationOutcome::Failed};
}

void MessageProcessor::TraceFailure(std::uint32_t type, std::exception_ptr failure) noexcept {
    try {
        const std::string line = "MessageProcessor error. Type=" + std::to_string(type) + ". " +
                                 DescribeFailure(failure) + "\n";
        // The write and flush together send the line out before the error answer is built.
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
    } catch (...) {
        // The trace is best effort; the error answer still goes out.
    }
}

}  // namespace zentrika::server
