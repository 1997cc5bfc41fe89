#pragma once

// What the module asks of the agent: a key's public part, a signature over a hash, a
// decryption. The module holds no key; every private-key operation is one request to the
// agent that serves the key under its name.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/SecureBuffer.h"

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

// Padding flags of sign and decrypt requests, as the agent reads them.
inline constexpr std::uint32_t kAgentPadPkcs1 = 0x2;
inline constexpr std::uint32_t kAgentPadOaep = 0x4;  // OAEP with SHA-1, MGF1-SHA-1, no label
inline constexpr std::uint32_t kAgentPadPss = 0x8;   // PSS, MGF1 of the hash, salt = hash length

struct AgentPublicKey {
    AgentStatus status = AgentStatus::Broken;
    Bytes modulus;   // big-endian, when status is Ok
    Bytes exponent;  // big-endian, when status is Ok
};

class KeyAgent {
public:
    virtual ~KeyAgent() = default;
    // The public part of the key the agent serves under the name.
    virtual AgentPublicKey PublicKey(const std::string& keyName) = 0;
    // The signature over `hash` (its length tells the hash algorithm).
    virtual AgentReply SignHash(ByteView hash, const std::string& keyName,
                                std::uint32_t paddingFlags) = 0;
    virtual AgentReply Decrypt(ByteView ciphertext, const std::string& keyName,
                               std::uint32_t paddingFlags) = 0;
};

// The agent of this user, reached over its local pipe.
std::unique_ptr<KeyAgent> ConnectUserAgent();

}  // namespace zentrika::pkcs11
