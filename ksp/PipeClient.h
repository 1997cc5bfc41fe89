#pragma once

// The provider's end of the agent's pipe: one request and its answer per call, through the
// shared pipe codec (protocol::CallAgent builds, seals and opens every message). This maps the
// codec's outcomes to the three the provider's entries tell apart.

#include <optional>

#include "ksp/Bridge.h"
#include "platform/SecureBuffer.h"
#include "protocol/Protocol.h"

namespace zentrika::ksp {

struct RoundTrip {
    // A failure code: the agent unreachable (no agent, a refused greeting, an agent that closed
    // before anything reached it), the secret not loadable, or the agent's error answer.
    Result result;
    // With success: the answer's payload (possibly empty), or none when the exchange broke down
    // after the connection keys existed (rejected proof, time-out, damaged answer). Wiping
    // memory: the payload is zeroed when it goes away.
    std::optional<SecureBytes> payload;
};

// Sends one request to the agent. Every single read or write is bounded by
// protocol::ClientPipeTimeout() (5 s unless ZENTRIKA_PIPE_TIMEOUT_MS says otherwise).
RoundTrip PipeRoundTrip(protocol::MessageType type, ByteView payload) noexcept;

}  // namespace zentrika::ksp
