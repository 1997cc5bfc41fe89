/*
 * Sends each typed request through the exchange given at construction and turns the CallResult
 * into one AgentOutcome. Interpret is the single place that maps a CallResult. Each public method
 * encodes its key name, builds the request payload, calls Ask, and then adjusts the interpretation
 * for its own request: refusals of public-key requests become NotLoaded, and empty signatures
 * become Failed.
 */
#include "protocol/AgentClient.h"

namespace zentrika::protocol {
namespace {

AgentAnswer Outcome(AgentOutcome outcome) {
    AgentAnswer answer;
    answer.outcome = outcome;
    return answer;
}

// The one reading of what an exchange gave.
AgentAnswer Interpret(CallResult result) {
    // For AgentError, the answer is NotLoaded only when the error payload decodes and its code is
    // CertificateNotLoaded. Otherwise it is Refused. The status is kept in either case.
    switch (result.outcome) {
        case CallOutcome::Answered: {
            AgentAnswer answer = Outcome(AgentOutcome::Done);
            answer.payload = std::move(result.payload);
            return answer;
        }
        case CallOutcome::AgentError: {
            AgentAnswer answer;
            answer.status = result.status;
            answer.error = DecodeErrorPayload(result.payload);
            answer.outcome =
                answer.error && answer.error->code ==
                                    static_cast<std::int32_t>(ErrorCode::CertificateNotLoaded)
                    ? AgentOutcome::NotLoaded
                    : AgentOutcome::Refused;
            return answer;
        }
        case CallOutcome::Broken:
            return Outcome(AgentOutcome::Failed);
        case CallOutcome::OutOfMemory:
            return Outcome(AgentOutcome::OutOfMemory);
        case CallOutcome::Unreachable:
        case CallOutcome::SecretUnavailable:
            return Outcome(AgentOutcome::Unreachable);
    }
    // A value outside the listed cases ends as Failed.
    return Outcome(AgentOutcome::Failed);
}

}  // namespace

const char* AgentOutcomeName(AgentOutcome outcome) noexcept {
    switch (outcome) {
        case AgentOutcome::Done: return "done";
        case AgentOutcome::NotLoaded: return "not loaded";
        case AgentOutcome::Refused: return "refused";
        case AgentOutcome::Unreachable: return "unreachable";
        case AgentOutcome::Failed: return "failed";
        case AgentOutcome::OutOfMemory: return "out of memory";
    }
    return "unknown";
}

AgentExchange UserAgentExchange() {
    // The lambda captures nothing, so this exchange holds no state of its own.
    return [](std::uint32_t messageType, ByteView payload) {
        return CallAgent(messageType, payload);
    };
}

AgentClient::AgentClient(AgentExchange exchange)
    : exchange_(exchange ? std::move(exchange) : UserAgentExchange()) {}

AgentAnswer AgentClient::Ask(MessageType type, ByteView payload) const {
    return Interpret(exchange_(static_cast<std::uint32_t>(type), payload));
}

AgentAnswer AgentClient::AskPublicKey(ByteView keyName) const {
    AgentAnswer answer = Ask(MessageType::PublicKeyRequest, keyName);
    // Any refusal of this request becomes NotLoaded whatever its code. Status and error stay as
    // the agent gave them.
    if (answer.outcome == AgentOutcome::Refused) answer.outcome = AgentOutcome::NotLoaded;
    return answer;
}

AgentAnswer AgentClient::AskSignature(ByteView hash, ByteView keyName,
                                      std::uint32_t flags) const {
    AgentAnswer answer =
        Ask(MessageType::SignHashRequest, EncodeSignHashRequest(hash, keyName, flags));
    // A new answer is returned, so status and error are at their defaults and the payload is
    // empty.
    if (answer.done() && answer.payload.empty()) return Outcome(AgentOutcome::Failed);
    return answer;
}

AgentAnswer AgentClient::AskDecryption(ByteView data, ByteView keyName,
                                       std::uint32_t flags) const {
    // Unlike a signature, an empty Done payload is kept here, since the plaintext may be empty.
    return Ask(MessageType::DecryptRequest, EncodeDecryptRequest(data, keyName, flags));
}

// Each pair of overloads differs only in which EncodeKeyName it calls.
AgentAnswer AgentClient::PublicKey(std::u16string_view keyName) const {
    return AskPublicKey(EncodeKeyName(keyName));
}

AgentAnswer AgentClient::PublicKey(std::string_view keyNameUtf8) const {
    return AskPublicKey(EncodeKeyName(keyNameUtf8));
}

AgentAnswer AgentClient::SignHash(ByteView hash, std::u16string_view keyName,
                                  std::uint32_t flags) const {
    return AskSignature(hash, EncodeKeyName(keyName), flags);
}

AgentAnswer AgentClient::SignHash(ByteView hash, std::string_view keyNameUtf8,
                                  std::uint32_t flags) const {
    return AskSignature(hash, EncodeKeyName(keyNameUtf8), flags);
}

AgentAnswer AgentClient::Decrypt(ByteView data, std::u16string_view keyName,
                                 std::uint32_t flags) const {
    return AskDecryption(data, EncodeKeyName(keyName), flags);
}

AgentAnswer AgentClient::Decrypt(ByteView data, std::string_view keyNameUtf8,
                                 std::uint32_t flags) const {
    return AskDecryption(data, EncodeKeyName(keyNameUtf8), flags);
}

}  // namespace zentrika::protocol
