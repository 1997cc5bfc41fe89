#pragma once

// The provider's end of the agent's pipe: one connection per call, authenticated with the
// per-user bootstrap secret, carrying one sealed request and its sealed answer. The wire format
// and the exchange itself are the shared pipe codec's; this maps its outcomes to the
// provider's status codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"
#include "platform/cng/NCrypt.h"
#include "protocol/Protocol.h"

namespace zentrika::ksp {

inline constexpr std::uint32_t kPublicKeyRequest =
    static_cast<std::uint32_t>(protocol::MessageType::PublicKeyRequest);
inline constexpr std::uint32_t kSignHashRequest =
    static_cast<std::uint32_t>(protocol::MessageType::SignHashRequest);
inline constexpr std::uint32_t kDecryptRequest =
    static_cast<std::uint32_t>(protocol::MessageType::DecryptRequest);

// Sends one request of `messageType` to the agent and opens its answer. Three outcomes:
//  - a failure code (agent unreachable, bad greeting, secret not loadable, error answer...);
//  - ERROR_SUCCESS with `*result` left empty: the exchange broke down after the connection
//    keys existed (rejected proof, time-out, damaged answer);
//  - ERROR_SUCCESS with `*result` holding the answer's payload (possibly empty).
// `result` may be null when the caller does not need the payload. The payload lives in wiping
// memory, so the caller's buffer is zeroed when it goes away. Every single read or write is
// bounded by protocol::ClientPipeTimeout() (5 s unless ZENTRIKA_PIPE_TIMEOUT_MS says otherwise).
SECURITY_STATUS PipeRoundTrip(std::uint32_t messageType, ByteView payload,
                              std::optional<SecureBytes>* result);

// The bootstrap secret shared with the agent, read from (or created as) "Zentrika/pipe.secret"
// in the user's data folder. On success it is always 32 bytes.
SECURITY_STATUS LoadPipeSecret(SecureBytes* secret);

// HMAC-SHA256 of `data` under `key` into the 32 bytes at `out`.
SECURITY_STATUS ComputeHmacSha256(const std::uint8_t* key, std::size_t keyLength,
                                  const std::uint8_t* data, std::size_t dataLength,
                                  std::uint8_t* out);

// One bounded read or write of a whole field; false on a closed pipe, an error or a time-out.
bool PipeRead(platform::PipeConnection& connection, std::span<std::uint8_t> buffer);
bool PipeWrite(platform::PipeConnection& connection, ByteView buffer);

}  // namespace zentrika::ksp
