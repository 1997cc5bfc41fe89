#pragma once

// The one typed client of the agent, for the key storage provider and the PKCS#11 module alike:
// a key's public part, a signature over a hash, a decryption, each one request through an
// exchange (by default protocol::CallAgent over the user's pipe) and each answered with one
// outcome. Each library maps that outcome to its own status (SECURITY_STATUS, CK_RV) in one
// place. The client keeps nothing between requests and may be used from any number of threads
// at once, as long as its exchange may. Running out of memory while a request is built or an
// answer read throws std::bad_alloc, which each library's entry guard answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/SecureBuffer.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"

namespace zentrika::protocol {

enum class AgentOutcome {
    Done,         // the agent did it; its answer is the payload
    NotLoaded,    // the agent serves no certificate under the key name
    Refused,      // the agent answered with another error
    Unreachable,  // no agent, not this user's agent, a greeting that could not be accepted, an
                  // agent that closed before the request reached it, or no usable secret
    Failed,       // the exchange broke down once it had begun (rejected proof, time-out, damaged
                  // or malformed answer), or the answer is not one the request can have
    OutOfMemory,
};

// "done", "not loaded", "refused", "unreachable", "failed", "out of memory": the reason a trace
// line gives.
const char* AgentOutcomeName(AgentOutcome outcome) noexcept;

struct AgentAnswer {
    AgentOutcome outcome = AgentOutcome::Failed;
    SecureBytes payload;       // the agent's answer when Done
    std::uint32_t status = 0;  // the agent's status when NotLoaded or Refused
    std::optional<ErrorPayload> error;  // its error payload then, when that decodes

    bool done() const { return outcome == AgentOutcome::Done; }
};

// One request (message type, payload) and the agent's answer as CallAgent gives it. Called from
// any number of threads at once. Tests put a scripted agent here.
using AgentExchange =
    std::function<CallResult(std::uint32_t messageType, ByteView payload)>;

// CallAgent over the user's pipe with the default options.
AgentExchange UserAgentExchange();

class AgentClient {
public:
    // An empty exchange is the user's agent.
    explicit AgentClient(AgentExchange exchange = {});

    // The RSA public blob the agent serves under the key name (DecodeRsaPublicBlob reads it;
    // the blob is not judged here). The agent refuses a public-key request only for a name it
    // serves no certificate under, or for a certificate without an RSA key: every refusal of
    // this request is NotLoaded.
    AgentAnswer PublicKey(std::u16string_view keyName) const;
    AgentAnswer PublicKey(std::string_view keyNameUtf8) const;

    // The signature over `hash` (its length tells the hash algorithm); `flags` are the caller's
    // padding flags (kPadPkcs1Flag, kPadPssFlag). An empty signature is Failed.
    AgentAnswer SignHash(ByteView hash, std::u16string_view keyName, std::uint32_t flags) const;
    AgentAnswer SignHash(ByteView hash, std::string_view keyNameUtf8, std::uint32_t flags) const;

    // The plaintext of `data` (possibly empty); `flags` as for SignHash (kPadPkcs1Flag,
    // kPadOaepFlag).
    AgentAnswer Decrypt(ByteView data, std::u16string_view keyName, std::uint32_t flags) const;
    AgentAnswer Decrypt(ByteView data, std::string_view keyNameUtf8, std::uint32_t flags) const;

private:
    AgentAnswer Ask(MessageType type, ByteView payload) const;
    AgentAnswer AskPublicKey(ByteView keyName) const;
    AgentAnswer AskSignature(ByteView hash, ByteView keyName, std::uint32_t flags) const;
    AgentAnswer AskDecryption(ByteView data, ByteView keyName, std::uint32_t flags) const;

    AgentExchange exchange_;
};

}  // namespace zentrika::protocol
