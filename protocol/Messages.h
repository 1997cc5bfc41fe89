#pragma once

// The plaintext messages inside the sealed ones, and the payloads of each message type.
//
// Request:  type (unsigned), payload length, payload.
// Response: status (0 or 0xFFFFFFFF), payload length, payload.
// Payloads (key names are UTF-16LE without a terminator):
//   1 public key  key name (the whole payload)          -> RSA public blob
//   2 sign hash   hash length, hash, name length, name, flags -> signature
//   3 decrypt     data length, data, name length, name, flags -> plaintext
//   error         code, UTF-8 message length, message

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"
#include "protocol/Protocol.h"

namespace zentrika::protocol {

// Reads the fields of a payload: unsigned 32-bit little-endian integers and byte fields of a
// declared length.
class FieldReader {
public:
    explicit FieldReader(ByteView payload) : payload_(payload) {}

    // Throws a format error when fewer than 4 bytes remain.
    std::uint32_t ReadUInt32();
    // `count` bytes, or all that remain when fewer do. A declared count of 2^31 or more is a
    // format error (no valid field is that long).
    ByteView ReadBytes(std::uint32_t count);
    // The remaining bytes.
    ByteView ReadRest();

    std::size_t Remaining() const { return payload_.size() - offset_; }

private:
    ByteView payload_;
    std::size_t offset_ = 0;
};

// UTF-16LE to UTF-8. An odd trailing byte and an unpaired surrogate each become U+FFFD.
std::string DecodeKeyName(ByteView utf16le);
// UTF-8 to UTF-16LE bytes, as key names travel.
Bytes EncodeKeyName(std::string_view utf8);
Bytes EncodeKeyName(std::u16string_view units);

// ---- Plaintext messages ----

SecureBytes SerializeRequest(std::uint32_t type, ByteView payload);

struct RequestMessage {
    std::uint32_t type = 0;
    SecureBytes payload;
};

// The server's reading: a payload length beyond the bytes present takes what remains. Throws a
// format error for a plaintext shorter than the two integers or a negative payload length.
RequestMessage DeserializeRequest(ByteView plaintext);

SecureBytes SerializeResponse(std::uint32_t status, ByteView payload);

struct ResponseMessage {
    std::uint32_t status = 0;
    SecureBytes payload;
};

// The client's reading: at least 8 bytes and at least 8 + payload length; none otherwise.
std::optional<ResponseMessage> DeserializeResponse(ByteView plaintext);

// ---- Payloads ----

SecureBytes EncodeSignHashRequest(ByteView hash, ByteView keyNameUtf16, std::uint32_t flags);
SecureBytes EncodeDecryptRequest(ByteView data, ByteView keyNameUtf16, std::uint32_t flags);

struct SignHashRequest {
    ByteView hash;
    std::string keyName;
    std::optional<std::uint32_t> flags;  // none when the request ends after the name
};
// The server's reading (fields that declare more than is present take what remains); throws a
// format error when the payload ends before a length field. The views point into `payload`.
SignHashRequest DecodeSignHashRequest(ByteView payload);

struct DecryptRequest {
    ByteView data;
    std::string keyName;
    std::uint32_t flags = 0;
};
DecryptRequest DecodeDecryptRequest(ByteView payload);

struct ErrorPayload {
    std::int32_t code = 0;
    std::string message;
};
Bytes EncodeErrorPayload(std::int32_t code, std::string_view message);
// None when the payload is shorter than its fields say.
std::optional<ErrorPayload> DecodeErrorPayload(ByteView payload);

// The RSA public key blob of a public-key answer: a 24-byte header (magic "RSA1", bit length,
// exponent byte count, modulus byte count, two zero prime counts), then the big-endian
// exponent and modulus.
inline constexpr std::uint32_t kRsaPublicMagic = 0x31415352;
inline constexpr std::size_t kRsaPublicBlobHeaderLength = 24;

struct RsaPublicBlob {
    std::uint32_t bitLength = 0;
    Bytes exponent;
    Bytes modulus;
};
// Header with BitLength = `bitLength`, or 8 x modulus bytes when none is given, then the numbers
// as given.
Bytes EncodeRsaPublicBlob(ByteView exponent, ByteView modulus,
                          std::optional<std::uint32_t> bitLength = std::nullopt);
// The one reading of a public-key answer, the same for every client. None unless the magic is
// "RSA1", both numbers are present and non-empty, the prime counts are zero, the blob ends
// exactly after the modulus, and the bit length describes the modulus: the modulus has at most
// that many significant bits and as many significant bytes as the bit length needs.
std::optional<RsaPublicBlob> DecodeRsaPublicBlob(ByteView blob);

}  // namespace zentrika::protocol
