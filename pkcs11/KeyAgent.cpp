// The agent's answers as the token reads them, through the shared pipe codec.

#include "pkcs11/KeyAgent.h"

#include "protocol/Messages.h"

namespace zentrika::pkcs11 {
namespace {

using protocol::CallOutcome;

AgentStatus StatusOf(const protocol::CallResult& result) {
    switch (result.outcome) {
        case CallOutcome::Answered:
            return AgentStatus::Ok;
        case CallOutcome::Broken:
            return AgentStatus::Broken;
        case CallOutcome::AgentError: {
            const auto error = protocol::DecodeErrorPayload(result.payload);
            if (error &&
                error->code == static_cast<std::int32_t>(protocol::ErrorCode::CertificateNotLoaded))
                return AgentStatus::NotLoaded;
            return AgentStatus::Refused;
        }
        case CallOutcome::Unreachable:
        case CallOutcome::SecretUnavailable:
        case CallOutcome::OutOfMemory:
            return AgentStatus::Unreachable;
    }
    return AgentStatus::Broken;
}

}  // namespace

AgentConnection UserAgentConnection() {
    return [](std::uint32_t messageType, ByteView payload) {
        return protocol::CallAgent(messageType, payload);
    };
}

AgentReply KeyAgent::Ask(protocol::MessageType type, ByteView payload) const {
    protocol::CallResult result = connection_(static_cast<std::uint32_t>(type), payload);
    AgentReply reply;
    reply.status = StatusOf(result);
    if (reply.ok()) reply.payload = std::move(result.payload);
    return reply;
}

AgentPublicKey KeyAgent::PublicKey(const std::string& keyName) const {
    const Bytes name = protocol::EncodeKeyName(keyName);
    AgentReply reply = Ask(protocol::MessageType::PublicKeyRequest, name);
    AgentPublicKey key;
    // The agent refuses a public-key request only for a name it serves no certificate under,
    // or for a certificate without an RSA key (which the token never shows): for the token
    // both mean that the key is not served, whatever code the answer carries.
    key.status = reply.status == AgentStatus::Refused ? AgentStatus::NotLoaded : reply.status;
    if (!reply.ok()) return key;
    auto blob = protocol::DecodeRsaPublicBlob(reply.payload);
    if (!blob) {
        key.status = AgentStatus::Broken;
        return key;
    }
    key.modulus = std::move(blob->modulus);
    key.exponent = std::move(blob->exponent);
    return key;
}

AgentReply KeyAgent::SignHash(ByteView hash, const std::string& keyName,
                              std::uint32_t paddingFlags) const {
    const Bytes name = protocol::EncodeKeyName(keyName);
    return Ask(protocol::MessageType::SignHashRequest,
               protocol::EncodeSignHashRequest(hash, name, paddingFlags));
}

AgentReply KeyAgent::Decrypt(ByteView ciphertext, const std::string& keyName,
                             std::uint32_t paddingFlags) const {
    const Bytes name = protocol::EncodeKeyName(keyName);
    return Ask(protocol::MessageType::DecryptRequest,
               protocol::EncodeDecryptRequest(ciphertext, name, paddingFlags));
}

}  // namespace zentrika::pkcs11
