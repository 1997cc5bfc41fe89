#pragma once

// The client half of the pipe, blocking, for any client of the agent (the key storage
// provider, the PKCS#11 module): connect, check that the agent runs as this user, read the
// greeting, send the nonce, proof and sealed request, then read and open the sealed answer.
// Nothing is kept between calls; every buffer that held a nonce, the secret, a key or a
// plaintext is wiped on every path. Safe to call from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"

namespace zentrika::protocol {

// Environment variable that sets the bound of every single read or write of a client, in
// milliseconds (1 to 600000). Read once per process, the first time a bound is needed; unset or
// unusable values give the default of 5000 ms.
inline constexpr char kPipeTimeoutVariable[] = "ZENTRIKA_PIPE_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultPipeTimeout{5000};

// The value of a time-out variable, or none when it is not a whole number of milliseconds from 1
// to 600000.
std::optional<std::chrono::milliseconds> ParsePipeTimeout(const char* text);
// kPipeTimeoutVariable as read once by this process, or the default.
std::chrono::milliseconds ClientPipeTimeout();

// The folder of the bootstrap secret as a client finds it: "<data folder>/Zentrika", where
// LOCALAPPDATA, when set, must have from 1 to 259 characters and the file path must fit in 259.
// None when it does not.
std::optional<std::filesystem::path> ClientSecretFolder();

struct CallOptions {
    std::string pipeName = platform::kPipeName;
    // Bound of every single read or write; none means ClientPipeTimeout().
    std::optional<std::chrono::milliseconds> ioTimeout;
    // Where the bootstrap secret is; none means ClientSecretFolder().
    std::optional<std::filesystem::path> secretFolder;
};

enum class CallOutcome {
    Unreachable,        // no agent, not this user's agent, a greeting it cannot accept, or an
                        // agent that closed before the client's first byte reached it
    SecretUnavailable,  // the bootstrap secret could not be read or created
    OutOfMemory,
    Broken,      // the exchange broke down after the connection keys existed (rejected proof,
                 // time-out, damaged or malformed answer)
    AgentError,  // the agent answered with a status other than success
    Answered,    // the agent answered with success; the payload may be empty
};

struct CallResult {
    CallOutcome outcome = CallOutcome::Unreachable;
    SecureBytes payload;       // the answer's payload when Answered, its error payload when
                               // AgentError (DecodeErrorPayload), otherwise empty
    std::uint32_t status = 0;  // the answer's status when AgentError
};

// One request to the agent and its answer. Never throws.
CallResult CallAgent(std::uint32_t messageType, ByteView payload,
                     const CallOptions& options = {}) noexcept;

}  // namespace zentrika::protocol
