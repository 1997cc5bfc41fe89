/*
 * Reads and writes how one connection is framed. Every reader goes through ReadUInt32 and
 * ReadField over a FieldSource, so each length is read, checked by a LengthCheck, and only then
 * allocated and filled. MemorySource serves the same readers from bytes in memory, taking them
 * front to back. Each reader follows the field order of the matching encoder.
 */
#include "protocol/Framing.h"

#include <algorithm>
#include <array>

#include "protocol/Protocol.h"

namespace zentrika::protocol {

bool MemorySource::Fill(std::span<std::uint8_t> out, Part) {
    // A short read takes nothing, so offset_ never passes the end and this subtraction cannot
    // wrap.
    if (bytes_.size() - offset_ < out.size()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
    offset_ += out.size();
    return true;
}

bool AcceptsServerNonceLength(std::int64_t length) {
    return length >= 1 && length <= kMaxServerNonceLength;
}

bool AcceptsClientNonceLength(std::int64_t length) {
    return length >= 1 && length <= kMaxClientNonceLength;
}

bool AcceptsProofLength(std::int64_t length) { return length >= 1 && length <= kMaxProofLength; }

std::optional<std::uint32_t> ReadUInt32(FieldSource& source) {
    std::array<std::uint8_t, 4> field{};
    if (!source.Fill(field, FieldSource::Part::Length)) return std::nullopt;
    return LoadU32LE(field.data());
}

bool ReadField(FieldSource& source, LengthCheck accepts, SecureBytes& out) {
    const std::optional<std::uint32_t> length = ReadUInt32(source);
    // The length is read as signed, so a value of 0x80000000 or more (0xFFFFFFFF reads as -1)
    // fails the from-1 test of every acceptor. The buffer is sized only after that check.
    if (!length || !accepts(static_cast<std::int32_t>(*length))) return false;
    out.assign(*length, 0);
    return source.Fill(out, FieldSource::Part::Bytes);
}

SecureBytes EncodeGreeting(ByteView serverNonce) {
    SecureBytes greeting;
    greeting.reserve(8 + serverNonce.size());
    AppendU32LE(greeting, kProtocolVersion);
    AppendField(greeting, serverNonce);
    return greeting;
}

std::optional<SecureBytes> ReadGreeting(FieldSource& source) {
    const std::optional<std::uint32_t> version = ReadUInt32(source);
    if (!version || *version != kProtocolVersion) return std::nullopt;
    SecureBytes nonce;
    if (!ReadField(source, AcceptsServerNonceLength, nonce)) return std::nullopt;
    return nonce;
}

SecureBytes EncodeClientHello(ByteView clientNonce, ByteView proof, ByteView sealedRequest) {
    SecureBytes hello;
    hello.reserve(8 + clientNonce.size() + proof.size() + sealedRequest.size());
    AppendField(hello, clientNonce);
    AppendField(hello, proof);
    // The sealed request has no length of its own. ReadSealedMessage on the other side reads its
    // three length-prefixed fields.
    hello.insert(hello.end(), sealedRequest.begin(), sealedRequest.end());
    return hello;
}

std::optional<SealedMessage> ReadSealedMessage(FieldSource& source, Receiver receiver) {
    // LengthCheck is a plain function pointer, so a lambda cannot capture `receiver`. Each
    // receiver therefore gets its own captureless lambda, turned into a pointer by unary plus.
    const LengthCheck acceptsIv =
        receiver == Receiver::Server
            ? +[](std::int64_t n) { return AcceptsIvLength(Receiver::Server, n); }
            : +[](std::int64_t n) { return AcceptsIvLength(Receiver::Client, n); };
    SealedMessage message;
    if (!ReadField(source, acceptsIv, message.iv) ||
        !ReadField(source, AcceptsCiphertextLength, message.ciphertext) ||
        !ReadField(source, AcceptsMacLength, message.mac)) {
        return std::nullopt;
    }
    return message;
}

}  // namespace zentrika::protocol
