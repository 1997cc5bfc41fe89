/*
 * Seals and opens the three-field messages of a connection. SealMessage draws a random IV and
 * hands it to SealMessageWithIv. That function encrypts the plaintext, takes the MAC of the
 * ciphertext and frames IV, ciphertext and MAC in that order. On receipt, ParseSealedMessage
 * splits the wire bytes under the receiver's length checks, and OpenMessage checks the MAC before
 * anything is decrypted.
 */
#include "protocol/Sealing.h"

#include "platform/Crypto.h"
#include "protocol/Framing.h"
#include "protocol/Protocol.h"

namespace zentrika::protocol {

bool AcceptsIvLength(Receiver receiver, std::int64_t length) {
    if (receiver == Receiver::Server) return length == kIvLength;
    return length >= 1 && length <= kIvLength;
}

bool AcceptsCiphertextLength(std::int64_t length) {
    return length >= 1 && length <= kMaxCiphertextLength;
}

bool AcceptsMacLength(std::int64_t length) { return length >= 1 && length <= kMaxMacLength; }

Bytes SealMessage(const SessionKeys& keys, ByteView plaintext) {
    SecureBytes iv = crypto::RandomBytes(kIvLength);
    return SealMessageWithIv(keys, plaintext, iv);
}

Bytes SealMessageWithIv(const SessionKeys& keys, ByteView plaintext, ByteView iv) {
    const Bytes ciphertext = crypto::AesCbcEncrypt(keys.encryptionKey, iv, plaintext);
    const SecureBytes mac = crypto::HmacSha256(keys.macKey, ciphertext);

    Bytes wire;
    // Each field takes a 4-byte length prefix. A 16-byte IV, 32 bytes of ciphertext and a 32-byte
    // MAC give 12 + 80 = 92 bytes.
    wire.reserve(4 + iv.size() + 4 + ciphertext.size() + 4 + mac.size());
    AppendField(wire, iv);
    AppendField(wire, ciphertext);
    AppendField(wire, mac);
    return wire;
}

std::optional<SecureBytes> OpenMessage(const SessionKeys& keys, const SealedMessage& message,
                                       Receiver receiver) {
    if (receiver == Receiver::Client && message.mac.size() != kMacLength) return std::nullopt;
    const SecureBytes expected = crypto::HmacSha256(keys.macKey, message.ciphertext);
    // Ciphertext with a MAC that does not match is never handed to CBC decryption, so its padding
    // is never checked.
    if (!crypto::ConstantTimeEquals(message.mac, expected)) return std::nullopt;
    return crypto::AesCbcDecrypt(keys.encryptionKey, message.iv, message.ciphertext);
}

std::optional<SealedMessage> ParseSealedMessage(ByteView wire, Receiver receiver) {
    MemorySource source(wire);
    std::optional<SealedMessage> message = ReadSealedMessage(source, receiver);
    // Bytes left after the MAC field make the whole message malformed.
    if (!message || !source.AtEnd()) return std::nullopt;
    return message;
}

}  // namespace zentrika::protocol
