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
    return {kStatusSuccess, std::move(payload)};
}

ProcessResult OperationFailed(ErrorCode code) {
    return MessageProcessor::BuildErrorResponse(static_cast<std::int32_t>(code),
                                                protocol::kOperationFailedMessage);
}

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
    try {
        switch (static_cast<MessageType>(type)) {
            case MessageType::PublicKeyRequest:
                return HandlePublicKeyRequest(payload);
            case MessageType::SignHashRequest:
                return HandleSignHashRequest(payload);
            case MessageType::DecryptRequest:
                return HandleDecryptRequest(payload);
        }
        return OperationFailed(ErrorCode::UnknownMessageType);
    } catch (...) {
        TraceFailure(type, std::current_exception());
    }
    try {
        return OperationFailed(ErrorCode::ProcessingFailed);
    } catch (...) {
        // Out of memory for 25 bytes: an empty error answer is all that is left.
        return ProcessResult{kStatusError, {}};
    }
}

ProcessResult MessageProcessor::HandlePublicKeyRequest(ByteView payload) {
    const std::string keyName = protocol::DecodeKeyName(payload);
    const std::optional<Bytes> certificate = certService_.GetCertificate(keyName);
    if (!certificate) return OperationFailed(ErrorCode::CertificateNotLoaded);
    return Success(ToSecure(publicBlobs_.BlobFor(*certificate)));
}

ProcessResult MessageProcessor::HandleSignHashRequest(ByteView payload) {
    const protocol::SignHashRequest request = protocol::DecodeSignHashRequest(payload);
    // The flags word is optional: a request that ends after the name signs with PKCS#1 v1.5.
    const std::uint32_t flags = request.flags.value_or(0);
    const crypto::SignaturePadding padding =
        (flags & kPadPssFlag) != 0
            ? crypto::SignaturePadding::Pss(static_cast<int>(request.hash.size()))
            : crypto::SignaturePadding::Pkcs1();
    return Success(ToSecure(signService_.SignHash(request.hash, request.keyName, padding)));
}

ProcessResult MessageProcessor::HandleDecryptRequest(ByteView payload) {
    const protocol::DecryptRequest request = protocol::DecodeDecryptRequest(payload);
    const std::uint32_t flags = request.flags;
    crypto::EncryptionPadding padding;
    if (flags == kPadPkcs1Flag) {
        padding = crypto::EncryptionPadding::Pkcs1();
    } else if (flags == kPadOaepFlag) {
        padding = crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1);
    } else {
        throw Error::NotSupported("Decrypt flags no soportados: 0x" + HexFlags(flags));
    }
    return Success(decryptService_.Decrypt(request.data, request.keyName, padding));
}

ProcessResult MessageProcessor::BuildErrorResponse(std::int32_t code,
                                                   std::optional<std::string_view> message) {
    return ProcessResult{kStatusError, ToSecure(protocol::EncodeErrorPayload(
                                           code, message.value_or(std::string_view{})))};
}

void MessageProcessor::TraceFailure(std::uint32_t type, std::exception_ptr failure) noexcept {
    try {
        const std::string line = "MessageProcessor error. Type=" + std::to_string(type) + ". " +
                                 DescribeFailure(failure) + "\n";
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
    } catch (...) {
        // The trace is best effort; the error answer still goes out.
    }
}

}  // namespace zentrika::server
