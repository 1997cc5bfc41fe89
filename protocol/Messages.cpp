/*
 * Encodes and decodes the plaintext messages and payloads carried inside sealed messages.
 * Requests, responses and error payloads share one layout built by Message: a 32-bit head, then a
 * length-prefixed body. The server-side readers clamp a declared length to the bytes present. The
 * client-side readers (DeserializeResponse, DecodeErrorPayload, DecodeRsaPublicBlob) return none
 * unless every declared length fits. FieldReader walks a payload by offset and throws a format
 * error where a field cannot be read.
 */
#include "protocol/Messages.h"

#include <algorithm>

#include "platform/Endian.h"
#include "platform/Error.h"
#include "platform/TextCodec.h"
#include "protocol/Framing.h"

namespace zentrika::protocol {
namespace {

template <class Out>
Out Message(std::uint32_t head, ByteView payload) {
    Out out;
    out.reserve(kMessageHeaderLength + payload.size());
    AppendU32LE(out, head);
    AppendField(out, payload);
    return out;
}

// The bits of a big-endian number from its highest set bit down; 0 for the value zero.
std::uint64_t SignificantBits(ByteView number) {
    // Example: {0x00, 0x01, 0x80} skips one zero byte, counts 8 bits for the last byte, then 1 for
    // the top byte 0x01, giving 9.
    std::size_t first = 0;
    while (first < number.size() && number[first] == 0) ++first;
    if (first == number.size()) return 0;
    std::uint64_t bits = 8 * std::uint64_t{number.size() - first - 1};
    for (std::uint8_t top = number[first]; top != 0; top >>= 1) ++bits;
    return bits;
}

}  // namespace

std::uint32_t FieldReader::ReadUInt32() {
    // The offset stays where it was, but the throw ends the whole decode anyway.
    if (Remaining() < 4) throw Error::Format("The payload ends before a field");
    const std::uint32_t value = LoadU32LE(payload_.data() + offset_);
    offset_ += 4;
    return value;
}

ByteView FieldReader::ReadBytes(std::uint32_t count) {
    if (count >= 0x80000000u) throw Error::Format("The payload declares a field that is too long");
    // A count of 10 with 3 bytes left returns those 3 and leaves the reader at the end, so a later
    // ReadUInt32 throws.
    const std::size_t take = std::min<std::size_t>(count, Remaining());
    const ByteView field = payload_.subspan(offset_, take);
    offset_ += take;
    return field;
}

// This goes through ReadBytes, so the same 2^31 limit applies to the remainder.
ByteView FieldReader::ReadRest() { return ReadBytes(static_cast<std::uint32_t>(Remaining())); }

std::string DecodeKeyName(ByteView utf16le) {
    return platform::Utf16BytesToUtf8(utf16le, /*bigEndian=*/false);
}

Bytes EncodeKeyName(std::u16string_view units) {
    Bytes out;
    out.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        // Low byte first: u'A' (0x0041) becomes 0x41, 0x00.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

Bytes EncodeKeyName(std::string_view utf8) { return EncodeKeyName(platform::Utf8ToUtf16(utf8)); }

SecureBytes SerializeRequest(std::uint32_t type, ByteView payload) {
    return Message<SecureBytes>(type, payload);
}

RequestMessage DeserializeRequest(ByteView plaintext) {
    if (plaintext.size() < kMessageHeaderLength) {
        throw Error::Format("The request ends before its type and payload length");
    }
    RequestMessage message;
    message.type = LoadU32LE(plaintext.data());
    // Signed, unlike the client's reading, so 0x80000000 and above are refused here rather than
    // clamped.
    const auto length = static_cast<std::int32_t>(LoadU32LE(plaintext.data() + 4));
    if (length < 0) throw Error::Format("The request has a negative payload length");
    const ByteView rest = plaintext.subspan(kMessageHeaderLength);
    // A declared 10 with 4 bytes present keeps 4. Bytes beyond the declared length are dropped.
    const std::size_t take = std::min(rest.size(), static_cast<std::size_t>(length));
    message.payload.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    return message;
}

SecureBytes SerializeResponse(std::uint32_t status, ByteView payload) {
    return Message<SecureBytes>(status, payload);
}

std::optional<ResponseMessage> DeserializeResponse(ByteView plaintext) {
    if (plaintext.size() < kMessageHeaderLength) return std::nullopt;
    const std::uint32_t length = LoadU32LE(plaintext.data() + 4);
    // The subtraction is safe after the size check above. Trailing bytes past the payload are
    // ignored.
    if (plaintext.size() - kMessageHeaderLength < length) return std::nullopt;
    ResponseMessage message;
    message.status = LoadU32LE(plaintext.data());
    const auto begin = plaintext.begin() + kMessageHeaderLength;
    message.payload.assign(begin, begin + length);
    return message;
}

namespace {

SecureBytes EncodeKeyOperation(ByteView data, ByteView keyNameUtf16, std::uint32_t flags) {
    SecureBytes out;
    // 12 covers the two length fields and the flags word.
    out.reserve(12 + data.size() + keyNameUtf16.size());
    AppendField(out, data);
    AppendField(out, keyNameUtf16);
    AppendU32LE(out, flags);
    return out;
}

}  // namespace

SecureBytes EncodeSignHashRequest(ByteView hash, ByteView keyNameUtf16, std::uint32_t flags) {
    return EncodeKeyOperation(hash, keyNameUtf16, flags);
}

SecureBytes EncodeDecryptRequest(ByteView data, ByteView keyNameUtf16, std::uint32_t flags) {
    return EncodeKeyOperation(data, keyNameUtf16, flags);
}

SignHashRequest DecodeSignHashRequest(ByteView payload) {
    FieldReader reader(payload);
    SignHashRequest request;
    request.hash = reader.ReadBytes(reader.ReadUInt32());
    request.keyName = DecodeKeyName(reader.ReadBytes(reader.ReadUInt32()));
    // When fewer than 4 bytes remain, including 1 to 3 stray bytes, flags stay none instead of
    // throwing.
    if (reader.Remaining() >= 4) request.flags = reader.ReadUInt32();
    return request;
}

DecryptRequest DecodeDecryptRequest(ByteView payload) {
    FieldReader reader(payload);
    DecryptRequest request;
    request.data = reader.ReadBytes(reader.ReadUInt32());
    request.keyName = DecodeKeyName(reader.ReadBytes(reader.ReadUInt32()));
    // Unlike a sign request, a decrypt request must carry flags; fewer than 4 remaining bytes
    // throws.
    request.flags = reader.ReadUInt32();
    return request;
}

Bytes EncodeErrorPayload(std::int32_t code, std::string_view message) {
    // The code goes in the head position, so an error payload has the same layout as a message.
    // The cast keeps the bits of a negative code.
    return Message<Bytes>(static_cast<std::uint32_t>(code), AsBytes(message));
}

std::optional<ErrorPayload> DecodeErrorPayload(ByteView payload) {
    if (payload.size() < 8) return std::nullopt;
    const std::uint32_t length = LoadU32LE(payload.data() + 4);
    if (payload.size() - 8 < length) return std::nullopt;
    ErrorPayload error;
    error.code = static_cast<std::int32_t>(LoadU32LE(payload.data()));
    error.message.assign(reinterpret_cast<const char*>(payload.data() + 8), length);
    return error;
}

Bytes EncodeRsaPublicBlob(ByteView exponent, ByteView modulus,
                          std::optional<std::uint32_t> bitLength) {
    Bytes blob;
    blob.reserve(kRsaPublicBlobHeaderLength + exponent.size() + modulus.size());
    // The six header words in order: magic, bit length (8 x modulus bytes by default), exponent
    // length, modulus length, and two zero prime counts.
    for (const std::size_t field : {std::size_t{kRsaPublicMagic},
                                    bitLength ? std::size_t{*bitLength} : 8 * modulus.size(),
                                    exponent.size(), modulus.size(), std::size_t{0},
                                    std::size_t{0}}) {
        AppendU32LE(blob, static_cast<std::uint32_t>(field));
    }
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

std::optional<RsaPublicBlob> DecodeRsaPublicBlob(ByteView blob) {
    if (blob.size() < kRsaPublicBlobHeaderLength) return std::nullopt;
    const auto field = [&](std::size_t index) { return LoadU32LE(blob.data() + 4 * index); };
    // Held as 64-bit so their sum below cannot overflow against the blob size.
    const std::uint64_t exponentLength = field(2), modulusLength = field(3);
    if (field(0) != kRsaPublicMagic || field(4) != 0 || field(5) != 0 || exponentLength == 0 ||
        modulusLength == 0 ||
        blob.size() - kRsaPublicBlobHeaderLength != exponentLength + modulusLength) {
        return std::nullopt;
    }
    const std::uint32_t bitLength = field(1);
    const ByteView modulus = blob.subspan(kRsaPublicBlobHeaderLength + exponentLength);
    const std::uint64_t bits = SignificantBits(modulus);
    // For a 256-byte modulus with top byte 0x40 (2047 bits), a bit length of 2048 is accepted,
    // since both need 256 bytes. A bit length of 2046 is below the modulus bits, and 2049 needs
    // 257 bytes, so both are refused. Leading zero bytes in the modulus are allowed.
    if (bits == 0 || bits > bitLength || (std::uint64_t{bitLength} + 7) / 8 != (bits + 7) / 8) {
        return std::nullopt;
    }
    RsaPublicBlob key;
    key.bitLength = bitLength;
    const auto exponent = blob.begin() + kRsaPublicBlobHeaderLength;
    const auto modulusStart = exponent + static_cast<std::ptrdiff_t>(exponentLength);
    key.exponent.assign(exponent, modulusStart);
    key.modulus.assign(modulusStart, blob.end());
    return key;
}

}  // namespace zentrika::protocol
