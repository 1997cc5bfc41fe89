#include "protocol/Sealing.h"

#include "platform/Crypto.h"
#include "platform/Endian.h"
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
    wire.reserve(4 + iv.size() + 4 + ciphertext.size() + 4 + mac.size());
    AppendU32LE(wire, static_cast<std::uint32_t>(iv.size()));
    wire.insert(wire.end(), iv.begin(), iv.end());
    AppendU32LE(wire, static_cast<std::uint32_t>(ciphertext.size()));
    wire.insert(wire.end(), ciphertext.begin(), ciphertext.end());
    AppendU32LE(wire, static_cast<std::uint32_t>(mac.size()));
    wire.insert(wire.end(), mac.begin(), mac.end());
    return wire;
}

std::optional<SecureBytes> OpenMessage(const SessionKeys& keys, const SealedMessage& message,
                                       Receiver receiver) {
    if (receiver == Receiver::Client && message.mac.size() != kMacLength) return std::nullopt;
    const SecureBytes expected = crypto::HmacSha256(keys.macKey, message.ciphertext);
    if (!crypto::ConstantTimeEquals(message.mac, expected)) return std::nullopt;
    return crypto::AesCbcDecrypt(keys.encryptionKey, message.iv, message.ciphertext);
}

std::optional<SealedMessage> ParseSealedMessage(ByteView wire, Receiver receiver) {
    std::size_t offset = 0;
    auto field = [&](auto accepts, SecureBytes& out) {
        if (wire.size() - offset < 4) return false;
        const auto length = static_cast<std::int32_t>(LoadU32LE(wire.data() + offset));
        offset += 4;
        if (!accepts(length)) return false;
        const auto count = static_cast<std::size_t>(length);
        if (wire.size() - offset < count) return false;
        out.assign(wire.begin() + static_cast<std::ptrdiff_t>(offset),
                   wire.begin() + static_cast<std::ptrdiff_t>(offset + count));
        offset += count;
        return true;
    };
    SealedMessage message;
    if (!field([&](std::int64_t n) { return AcceptsIvLength(receiver, n); }, message.iv) ||
        !field(AcceptsCiphertextLength, message.ciphertext) ||
        !field(AcceptsMacLength, message.mac) || offset != wire.size()) {
        return std::nullopt;
    }
    return message;
}

}  // namespace zentrika::protocol
