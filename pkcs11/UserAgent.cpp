// The agent of this user, reached with the shared pipe client: one connection per request.

#include "pkcs11/KeyAgent.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"

namespace zentrika::pkcs11 {
namespace {

using protocol::CallOutcome;

AgentStatus StatusOf(const protocol::CallResult& result) {
    switch (result.outcome) {
        case CallOutcome::Answered: return AgentStatus::Ok;
        case CallOutcome::Broken: return AgentStatus::Broken;
        case CallOutcome::AgentError: {
            const auto error = protocol::DecodeErrorPayload(result.payload);
            if (error && error->code == static_cast<std::int32_t>(
                                            protocol::ErrorCode::CertificateNotLoaded))
                return AgentStatus::NotLoaded;
            return AgentStatus::Refused;
        }
        case CallOutcome::Unreachable:
        case CallOutcome::SecretUnavailable:
        case CallOutcome::OutOfMemory: return AgentStatus::Unreachable;
    }
    return AgentStatus::Broken;
}

AgentReply Ask(protocol::MessageType type, ByteView payload) {
    protocol::CallResult result = protocol::CallAgent(static_cast<std::uint32_t>(type), payload);
    AgentReply reply;
    reply.status = StatusOf(result);
    if (reply.ok()) reply.payload = std::move(result.payload);
    return reply;
}

class UserAgent final : public KeyAgent {
public:
    AgentPublicKey PublicKey(const std::string& keyName) override {
        const Bytes name = protocol::EncodeKeyName(keyName);
        AgentReply reply = Ask(protocol::MessageType::PublicKeyRequest, name);
        AgentPublicKey key;
        // The agent refuses a public-key request only for a name it serves no certificate
        // under, or for a certificate without an RSA key (which the token never shows): for
        // the token both mean that the key is not served, whatever code the answer carries.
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

    AgentReply SignHash(ByteView hash, const std::string& keyName,
                        std::uint32_t paddingFlags) override {
        const Bytes name = protocol::EncodeKeyName(keyName);
        return Ask(protocol::MessageType::SignHashRequest,
                   protocol::EncodeSignHashRequest(hash, name, paddingFlags));
    }

    AgentReply Decrypt(ByteView ciphertext, const std::string& keyName,
                       std::uint32_t paddingFlags) override {
        const Bytes name = protocol::EncodeKeyName(keyName);
        return Ask(protocol::MessageType::DecryptRequest,
                   protocol::EncodeDecryptRequest(ciphertext, name, paddingFlags));
    }
};

}  // namespace

std::unique_ptr<KeyAgent> ConnectUserAgent() { return std::make_unique<UserAgent>(); }

}  // namespace zentrika::pkcs11
