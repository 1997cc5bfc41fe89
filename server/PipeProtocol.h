#pragma once

// The wire format between the agent's pipe server and the key storage provider: constants,
// per-connection key derivation, sealing of one message, and the plaintext request/response
// layout. Every integer on the wire is 32-bit little-endian.

#include <cstdint>

#include "platform/SecureBuffer.h"

namespace zentrika::server {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kServerNonceLength = 32;
inline constexpr std::int32_t kMaxClientNonceLength = 64;
inline constexpr std::int32_t kMaxProofLength = 128;
inline constexpr std::int32_t kIvLength = 16;
inline constexpr std::int32_t kMaxCiphertextLength = 0x100000;
inline constexpr std::int32_t kMaxMacLength = 128;
inline constexpr std::size_t kMacLength = 32;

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

// The two keys of one connection; wiped when the object goes.
struct SessionKeys {
    SecureBytes macKey;         // HMAC-SHA256 key for the proof and the message MACs
    SecureBytes encryptionKey;  // AES-256-CBC key
};

// M = server nonce || client nonce (as they travelled);
// MAC key = HMAC-SHA256(secret, M || 0x01), encryption key = HMAC-SHA256(secret, M || 0x02).
SessionKeys DeriveSessionKeys(ByteView bootstrapSecret, ByteView serverNonce, ByteView clientNonce);

// The sealed form of `plaintext` as it goes on the wire: IV length (16), a fresh random IV,
// ciphertext length, AES-256-CBC/PKCS#7 ciphertext, MAC length (32), HMAC-SHA256 of the
// ciphertext under the MAC key.
Bytes SealMessage(const SessionKeys& keys, ByteView plaintext);

// Response plaintext: status, payload length, payload.
SecureBytes SerializeMessage(std::uint32_t status, ByteView payload);

struct RequestMessage {
    std::uint32_t type = 0;
    SecureBytes payload;
};

// Request plaintext: type (unsigned), payload length (signed), payload. A payload length beyond
// the bytes present takes what remains. Throws a format error for a plaintext shorter than the
// two integers or a negative payload length.
RequestMessage DeserializeMessage(ByteView plaintext);

}  // namespace zentrika::server
