#pragma once

// What the module asks of the agent: a key's public part, a signature over a hash, a
// decryption. The module holds no key; every private-key operation is one request to the
// agent that serves the key under its name. Requests are built and answers read with the
// shared pipe codec (protocol/); the connection that carries them is a function, so that the
// library can be given another one than the user's pipe.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/SecureBuffer.h"
#include "protocol/PipeCall.h"
#include "protocol/Protocol.h"

namespace zentrika::pkcs11 {

enum class AgentStatus {
    Ok,
    Unreachable,  // no agent listens, or it is busy, or it runs as someone else
    NotLoaded,    // the agent serves no certificate under the key name
    Refused,      // the agent answered with an error
    Broken,       // the exchange broke down (time-out, damaged or unauthenticated answer)
};

struct AgentReply {
    AgentStatus status = AgentStatus::Broken;
    SecureBytes payload;  // the answer's payload when status is Ok

    bool ok() const { return status == AgentStatus::Ok; }
};

struct AgentPublicKey {
    AgentStatus status = AgentStatus::Broken;
    Bytes modulus;   // big-endian, when status is Ok
    Bytes exponent;  // big-endian, when status is Ok
};

// One request (message type, payload) and the agent's answer, as protocol::CallAgent gives
// it. Called from any number of threads at once.
using AgentConnection =
    std::function<protocol::CallResult(std::uint32_t messageType, ByteView payload)>;

// The user's agent over its local pipe: one connection per request.
AgentConnection UserAgentConnection();

class KeyAgent {
public:
    explicit KeyAgent(AgentConnection connection) : connection_(std::move(connection)) {}

    // The public part of the key the agent serves under the name.
    AgentPublicKey PublicKey(const std::string& keyName) const;
    // The signature over `hash` (its length tells the hash algorithm).
    AgentReply SignHash(ByteView hash, const std::string& keyName,
                        std::uint32_t paddingFlags) const;
    AgentReply Decrypt(ByteView ciphertext, const std::string& keyName,
                       std::uint32_t paddingFlags) const;

private:
    AgentReply Ask(protocol::MessageType type, ByteView payload) const;

    AgentConnection connection_;
};

}  // namespace zentrika::pkcs11
