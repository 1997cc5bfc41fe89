#pragma once

// Constants of the wire format between the agent's pipe server and its clients. Every length,
// count, type, status and code on the wire is a 32-bit little-endian integer.

#include <cstddef>
#include <cstdint>

namespace zentrika::protocol {

inline constexpr std::uint32_t kProtocolVersion = 1;

// Greeting and nonce exchange.
inline constexpr std::size_t kServerNonceLength = 32;       // what the server sends
inline constexpr std::uint32_t kMaxServerNonceLength = 32;  // what a client accepts (from 1)
inline constexpr std::size_t kClientNonceLength = 32;       // what a client sends
inline constexpr std::int32_t kMaxClientNonceLength = 64;   // what the server accepts (from 1)
inline constexpr std::int32_t kMaxProofLength = 128;        // what the server accepts (from 1)

// Sealed message.
inline constexpr std::int32_t kIvLength = 16;
inline constexpr std::int32_t kMaxCiphertextLength = 0x100000;
inline constexpr std::int32_t kMaxMacLength = 128;
inline constexpr std::size_t kMacLength = 32;
inline constexpr std::size_t kKeyLength = 32;

// Plaintext messages: type or status, payload length, payload.
inline constexpr std::size_t kMessageHeaderLength = 8;
// The largest payload that still fits one sealed message (PKCS#7 adds at least one byte).
inline constexpr std::size_t kMaxPayloadLength =
    static_cast<std::size_t>(kMaxCiphertextLength) - 1 - kMessageHeaderLength;

inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusError = 0xFFFFFFFF;

enum class MessageType : std::uint32_t {
    PublicKeyRequest = 1,
    SignHashRequest = 2,
    DecryptRequest = 3,
};

// Codes of the error payload.
enum class ErrorCode : std::int32_t {
    CertificateNotLoaded = 1001,
    UnknownMessageType = 1002,
    ProcessingFailed = 1500,
};
inline constexpr char kOperationFailedMessage[] = "Operation failed.";

// The caller's padding flags, carried unchanged in the flags word of sign and decrypt requests.
inline constexpr std::uint32_t kPadNoneFlag = 0x1;
inline constexpr std::uint32_t kPadPkcs1Flag = 0x2;
inline constexpr std::uint32_t kPadOaepFlag = 0x4;
inline constexpr std::uint32_t kPadPssFlag = 0x8;
inline constexpr std::uint32_t kSilentFlag = 0x40;

}  // namespace zentrika::protocol
