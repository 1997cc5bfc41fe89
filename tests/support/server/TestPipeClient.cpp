/*
 * Builds the key-operation pipe handshake from free helpers and drives it through TestPipeClient.
 * Keys come from the bootstrap secret plus the server's and client's nonces. Requests are sealed
 * with AES-CBC under one key, and the ciphertext is HMACed under the other. An exchange must run
 * in order: read the hello, derive keys, write nonce, proof and sealed request, then read and open
 * the sealed response with the same keys. Because the helpers are separate, a test can build any
 * field wrongly on purpose.
 */
#include "tests/support/server/TestPipeClient.h"

#include "tests/support/WaitUntil.h"

#include <stdexcept>
#include <thread>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Endian.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::test {

Bytes ReadBootstrapSecret() {
    // A read failure is outside the try and propagates.
    const Bytes raw = platform::ReadWholeFile(platform::ZentrikaDataFolder() / "pipe.secret");
    try {
        const SecureBytes secret = platform::UnprotectData(raw);
        return Bytes(secret.begin(), secret.end());
    } catch (const std::exception&) {
        return raw;
    }
}

ClientKeys DeriveClientKeys(ByteView secret, ByteView serverNonce, ByteView clientNonce) {
    // The material is serverNonce||clientNonce||counter; with 32-byte nonces it is 65 bytes. Only
    // the last byte changes between the two keys.
    Bytes material = Concat({serverNonce, clientNonce});
    material.push_back(1);
    const SecureBytes mac = crypto::HmacSha256(secret, material);
    material.back() = 2;
    const SecureBytes enc = crypto::HmacSha256(secret, material);
    // Both keys are 32-byte HMAC-SHA256 outputs.
    return {Bytes(mac.begin(), mac.end()), Bytes(enc.begin(), enc.end())};
}

Bytes ProofFor(const ClientKeys& keys, ByteView serverNonce) {
    // The proof is an HMAC of the server's own nonce under the derived MAC key, tying it to this
    // hello.
    const SecureBytes proof = crypto::HmacSha256(keys.macKey, serverNonce);
    return Bytes(proof.begin(), proof.end());
}

SealedParts Seal(const ClientKeys& keys, ByteView plaintext) {
    SealedParts parts;
    // A fresh random 16-byte IV per request; ReadResponse requires the same length on replies.
    const SecureBytes iv = crypto::RandomBytes(16);
    parts.iv.assign(iv.begin(), iv.end());
    parts.ciphertext = crypto::AesCbcEncrypt(keys.encryptionKey, parts.iv, plaintext);
    // The MAC covers the ciphertext alone, and the receiver checks it the same way.
    const SecureBytes mac = crypto::HmacSha256(keys.macKey, parts.ciphertext);
    parts.mac.assign(mac.begin(), mac.end());
    return parts;
}

Bytes SealedWire(const SealedParts& parts) {
    // Each field is prefixed by its byte length as little-endian u32. A 16-byte IV, 32-byte
    // ciphertext and 32-byte MAC give 4+16+4+32+4+32 = 92 bytes.
    return Concat({U32(static_cast<std::uint32_t>(parts.iv.size())), parts.iv,
                   U32(static_cast<std::uint32_t>(parts.ciphertext.size())), parts.ciphertext,
                   U32(static_cast<std::uint32_t>(parts.mac.size())), parts.mac});
}

Bytes RequestPlaintext(std::uint32_t type, ByteView payload,
                       std::optional<std::uint32_t> declaredLength) {
    // declaredLength lets a test claim a length that differs from the payload. Payload "abc" with
    // 100 declared says 100 while only 3 bytes follow.
    return Concat({U32(type),
                   U32(declaredLength.value_or(static_cast<std::uint32_t>(payload.size()))),
                   payload});
}

Bytes Utf16Le(std::u16string_view text) {
    Bytes out;
    for (char16_t unit : text) {
        // Low byte first. u"Ñ" (U+00D1) becomes D1 00, and a surrogate pair stays two units, four
        // bytes.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

Bytes U32(std::uint32_t value) {
    Bytes out;
    AppendU32LE(out, value);
    return out;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The name's length field counts bytes, two per UTF-16 unit. Flags are appended without a length,
// and leaving them out sends a payload that ends after the name.
Bytes SignPayload(ByteView hash, std::u16string_view name, std::optional<std::uint32_t> flags) {
    const Bytes encoded = Utf16Le(name);
    Bytes out = Concat({U32(static_cast<std::uint32_t>(hash.size())), hash,
                        U32(static_cast<std::uint32_t>(encoded.size())), encoded});
    if (flags) AppendU32LE(out, *flags);
    return out;
}

Bytes DecryptPayload(ByteView data, std::u16string_view name, std::uint32_t flags) {
    const Bytes encoded = Utf16Le(name);
    return Concat({U32(static_cast<std::uint32_t>(data.size())), data,
                   U32(static_cast<std::uint32_t>(encoded.size())), encoded, U32(flags)});
}

TestPipeClient TestPipeClient::Connect(const std::string& pipeName,
                                       std::chrono::milliseconds wait) {
    std::optional<TestPipeClient> client;
    // Each retry stores its attempt in `client`, so the successful connection outlives the lambda.
    if (!WaitUntil([&] { return (client = TryConnect(pipeName)).has_value(); }, wait)) {
        throw std::runtime_error("The pipe " + pipeName + " did not accept a connection");
    }
    return std::move(*client);
}

std::optional<TestPipeClient> TestPipeClient::TryConnect(const std::string& pipeName) {
    auto connection = platform::ConnectPipe(pipeName);
    if (!connection) return std::nullopt;
    return TestPipeClient(std::move(*connection));
}

void TestPipeClient::ReadExact(std::span<std::uint8_t> out) {
    // Every read is bounded by 5 s. Any status but Ok, Closed included, throws.
    const auto status = connection_.ReadExact(out, 5s);
    if (status != platform::IoStatus::Ok) {
        throw std::runtime_error(std::string("Test client read: ") +
                                 platform::IoStatusName(status));
    }
}

std::uint32_t TestPipeClient::ReadU32() {
    std::uint8_t raw[4];
    ReadExact(raw);
    return LoadU32LE(raw);
}

Hello TestPipeClient::ReadHello() {
    Hello hello;
    hello.version = ReadU32();
    hello.nonceLength = ReadU32();
    // The length is bounded before resize, so a bad value cannot force a huge allocation. The
    // version is not checked here; Exchange checks it.
    if (hello.nonceLength < 1 || hello.nonceLength > 32) {
        throw std::runtime_error("Test client: bad server nonce length");
    }
    hello.nonce.resize(hello.nonceLength);
    ReadExact(hello.nonce);
    return hello;
}

void TestPipeClient::Write(ByteView data) {
    const auto status = connection_.WriteAll(data, 5s);
    // Closed is tolerated so a test can keep writing after the server has dropped it.
    if (status != platform::IoStatus::Ok && status != platform::IoStatus::Closed) {
        throw std::runtime_error(std::string("Test client write: ") +
                                 platform::IoStatusName(status));
    }
}

Response TestPipeClient::ReadResponse(const ClientKeys& keys) {
    if (ReadU32() != 16) throw std::runtime_error("Test client: IV length");
    Bytes iv(16);
    ReadExact(iv);
    const std::uint32_t ciphertextLength = ReadU32();
    // Up to 1 MiB, which bounds the allocation below.
    if (ciphertextLength < 1 || ciphertextLength > 0x100000) {
        throw std::runtime_error("Test client: ciphertext length");
    }
    Bytes ciphertext(ciphertextLength);
    ReadExact(ciphertext);
    if (ReadU32() != 32) throw std::runtime_error("Test client: MAC length");
    Bytes mac(32);
    ReadExact(mac);
    // The MAC is checked in constant time before any decryption.
    if (!crypto::ConstantTimeEquals(mac, crypto::HmacSha256(keys.macKey, ciphertext))) {
        throw std::runtime_error("Test client: MAC mismatch");
    }
    const SecureBytes plaintext = crypto::AesCbcDecrypt(keys.encryptionKey, iv, ciphertext);
    if (plaintext.size() < 8) throw std::runtime_error("Test client: short response");
    Response response;
    response.status = LoadU32LE(plaintext.data());
    const std::uint32_t length = LoadU32LE(plaintext.data() + 4);
    // Safe from underflow since size >= 8 was checked. A 20-byte plaintext with length 12 yields
    // bytes 8..19; with length 13 it throws. Bytes after the declared length are ignored.
    if (plaintext.size() - 8 < length) throw std::runtime_error("Test client: short payload");
    response.payload.assign(plaintext.begin() + 8, plaintext.begin() + 8 + length);
    return response;
}

bool TestPipeClient::ClosedWithoutData(std::chrono::milliseconds wait) {
    std::uint8_t byte[1];
    // True only for Closed; a timeout, another error or an arriving byte gives false, and that
    // byte is consumed.
    return connection_.ReadExact(byte, wait) == platform::IoStatus::Closed;
}

Response TestPipeClient::Exchange(std::uint32_t type, ByteView payload,
                                  std::size_t clientNonceLength) {
    const Hello hello = ReadHello();
    if (hello.version != 1) throw std::runtime_error("Test client: version");
    // clientNonceLength lets tests send nonces of other sizes.
    const SecureBytes clientNonce = crypto::RandomBytes(clientNonceLength);
    // The secret is reread on each exchange, so a rewritten pipe.secret takes effect.
    const ClientKeys keys = DeriveClientKeys(ReadBootstrapSecret(), hello.nonce, clientNonce);
    // Nonce, proof and request in one go, as the provider writes them.
    const Bytes proof = ProofFor(keys, hello.nonce);
    Write(Concat({U32(static_cast<std::uint32_t>(clientNonce.size())), clientNonce,
                  U32(static_cast<std::uint32_t>(proof.size())), proof,
                  SealedWire(Seal(keys, RequestPlaintext(type, payload)))}));
    return ReadResponse(keys);
}

}  // namespace zentrika::test
