/*
 * Derives session keys, seals outgoing messages and frames the plaintext carried inside them. A
 * response is serialized as status, payload length and payload, and a request is parsed as type,
 * payload length and payload. SealMessage produces the same IV, ciphertext and MAC layout as the
 * protocol's sealing code, each field behind a 4-byte little-endian length.
 */
#include "server/PipeProtocol.h"

#include <algorithm>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/Error.h"

namespace zentrika::server {

SessionKeys DeriveSessionKeys(ByteView bootstrapSecret, ByteView serverNonce,
                              ByteView clientNonce) {
    SecureBytes material;
    material.reserve(serverNonce.size() + clientNonce.size() + 1);
    material.insert(material.end(), serverNonce.begin(), serverNonce.end());
    material.insert(material.end(), clientNonce.begin(), clientNonce.end());
    material.push_back(0x01);
    SessionKeys keys;
    keys.macKey = crypto::HmacSha256(bootstrapSecret, material);
    material.back() = 0x02;
    keys.encryptionKey = crypto::HmacSha256(bootstrapSecret, material);
    return keys;
}

Bytes SealMessage(const SessionKeys& keys, ByteView plaintext) {
    // The IV lives on the stack and is filled with fresh random bytes for each call.
    std::uint8_t iv[kIvLength];
    crypto::RandomFill(iv);
    const Bytes ciphertext = crypto::AesCbcEncrypt(keys.encryptionKey, iv, plaintext);
    const SecureBytes mac = crypto::HmacSha256(keys.macKey, ciphertext);

    Bytes wire;
    wire.reserve(4 + sizeof iv + 4 + ciphertext.size() + 4 + mac.size());
    // The IV's length prefix is the constant kIvLength, since the IV array always has that size.
    AppendU32LE(wire, kIvLength);
    wire.insert(wire.end(), iv, iv + sizeof iv);
    AppendU32LE(wire, static_cast<std::uint32_t>(ciphertext.size()));
    wire.insert(wire.end(), ciphertext.begin(), ciphertext.end());
    AppendU32LE(wire, static_cast<std::uint32_t>(mac.size()));
    wire.insert(wire.end(), mac.begin(), mac.end());
    return wire;
}

SecureBytes SerializeMessage(std::uint32_t status, ByteView payload) {
    SecureBytes out;
    // The 8 bytes are the status and the payload length, 4 each.
    out.reserve(8 + payload.size());
    AppendU32LE(out, status);
    AppendU32LE(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

RequestMessage DeserializeMessage(ByteView plaintext) {
    if (plaintext.size() < 8) {
        throw Error::Format("The request ends before its type and payload length");
    }
    RequestMessage message;
    message.type = LoadU32LE(plaintext.data());
    // Reading the length as signed means values with the top bit set, such as 0x80000000, are
    // rejected.
    const auto length = static_cast<std::int32_t>(LoadU32LE(plaintext.data() + 4));
    if (length < 0) throw Error::Format("The request has a negative payload length");
    const ByteView rest = plaintext.subspan(8);
    // A declared length of 10 with 6 bytes following yields those 6 bytes. Bytes beyond the
    // declared length are left out of the payload.
    const std::size_t take = std::min(rest.size(), static_cast<std::size_t>(length));
    message.payload.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    return message;
}

}  // namespace zentrika::server
