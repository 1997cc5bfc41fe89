// Known answers for the greeting, the handshake, the key derivation and one sealed request and
// answer. The
// expected bytes were computed with the openssl command-line tool, independently of this code,
// and each is also recomputed here with OpenSSL's own HMAC and cipher calls.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

#include "platform/Crypto.h"
#include "protocol/Framing.h"
#include "protocol/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/Sealing.h"
#include "protocol/SessionKeys.h"

namespace zentrika::protocol {
namespace {

// Half-open range: Range(0x00, 0x20) is the 32 bytes 00 to 1F.
Bytes Range(int first, int end) {
    Bytes out;
    for (int b = first; b < end; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Bytes Hex(std::string_view hex) { return crypto::FromHex(hex); }

// Copies any byte container, such as SecureBytes or a span, into Bytes so results compare with the
// vectors as one type.
template <class A>
Bytes Plain(const A& a) {
    return Bytes(a.begin(), a.end());
}

// Concatenates a and b into a new Bytes.
Bytes Cat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// OpenSSL directly, no project code in between.
Bytes OpenSslHmac(ByteView key, ByteView data) {
    // EVP_MAX_MD_SIZE bounds every digest; length receives the size actually written, 32 for
    // SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure; EXPECT_NE records that without stopping the function.
    EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(),
                   data.size(), out, &length),
              nullptr);
    return Bytes(out, out + length);
}

// AES-256-CBC in either direction with OpenSSL's default PKCS#7 padding. The buffer has one block
// of slack because encryption can add a whole padding block.
Bytes OpenSslAesCbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int first = 0, last = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0),
              1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &first, in.data(), static_cast<int>(in.size())),
              1);
    // When encrypting, the final call writes the padding block; when decrypting, it checks and
    // strips it.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + first, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    // first + last is the exact output length, which drops the unused slack.
    out.resize(static_cast<std::size_t>(first + last));
    return out;
}

// Fixed inputs made of sequential bytes, and the outputs expected from them. Each test builds its
// own copy.
struct Vectors {
    const Bytes secret = Range(0x00, 0x20);
    const Bytes serverNonce = Range(0x20, 0x40);
    const Bytes clientNonce = Range(0x40, 0x60);
    // Expected HMAC-SHA256 results for the MAC key, the encryption key and the proof, each
    // recomputed below with direct OpenSSL calls.
    const Bytes macKey = Hex("7676c7ad3107b5b9a5ec63e9747656801948fc75041b99bb4270a59d30192043");
    const Bytes encryptionKey =
        Hex("0c4e2b266dff9248daf89b593d535eef97e9bbcf5511f3a1758689e096bded54");
    const Bytes proof = Hex("6e727aeffae8a6851c0be205bd5b6546520dd37eb2324626c7d223f4a2f7540c");
    // Sign request for key "cert-1": hash bytes C0..DF, flags 2 (PKCS#1).
    const Bytes requestPlaintext = Hex(
        "020000003800000020000000c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
        "0c00000063006500720074002d00310002000000");
    const Bytes requestIv = Range(0xA0, 0xB0);
    // A 16-byte IV field, then an 80-byte ciphertext field (the 64-byte plaintext gains a whole
    // padding block), then a 32-byte MAC field.
    const Bytes requestWire = Hex(
        "10000000a0a1a2a3a4a5a6a7a8a9aaabacadaeaf5000000087d92fc8df67e97532e0fde1ec4146cc83ee433c"
        "4dbbe2ffaab52fa8f4af0a62b9827b25957541873a2077f8bfa938af47ecd88c2180a76e9394e2e09d21236c"
        "bf704c7bc7772b023ad0786af344084f2000000037e32921bf60294a537bc862336806636aa7cffd43a1475"
        "bdcbb72b0a78383a9");
    // Success answer with payload DE AD BE EF.
    const Bytes responseWire = Hex(
        "10000000b0b1b2b3b4b5b6b7b8b9babbbcbdbebf100000009dc399ac8a974972669f0a11896e22d720000000"
        "9d1f7dc511caaeaea86bdcdaf38cca49a8ab46792d1a0496d1d5ef17dad85788");
};

TEST(KnownAnswerTest, GreetingAsTheAgentWritesAndTheClientReadsIt) {
    const Vectors v;
    // Version 1 and nonce length 32, each little-endian, followed by the nonce; AtEnd then
    // confirms the reader took exactly these 40 bytes.
    const Bytes greeting = Cat(Hex("0100000020000000"), v.serverNonce);
    EXPECT_EQ(Plain(EncodeGreeting(v.serverNonce)), greeting);
    MemorySource source(greeting);
    const auto nonce = ReadGreeting(source);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(Plain(*nonce), v.serverNonce);
    EXPECT_TRUE(source.AtEnd());
}

TEST(KnownAnswerTest, ClientHelloAsTheClientWritesAndTheAgentReadsIt) {
    const Vectors v;
    const Bytes hello = Cat(Cat(Cat(Hex("20000000"), v.clientNonce), Cat(Hex("20000000"), v.proof)),
                            v.requestWire);
    // The client nonce field, then the proof field, then the sealed request with its own three
    // length-prefixed fields.
    EXPECT_EQ(Plain(EncodeClientHello(v.clientNonce, v.proof, v.requestWire)), hello);

    MemorySource source(hello);
    SecureBytes clientNonce, proof;
    // The agent reads the fields in the order written, each checked against its own length range
    // before its bytes are read.
    ASSERT_TRUE(ReadField(source, AcceptsClientNonceLength, clientNonce));
    ASSERT_TRUE(ReadField(source, AcceptsProofLength, proof));
    EXPECT_EQ(Plain(clientNonce), v.clientNonce);
    EXPECT_EQ(Plain(proof), v.proof);
    const auto sealed = ReadSealedMessage(source, Receiver::Server);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(source.AtEnd());
    EXPECT_EQ(Plain(sealed->iv), v.requestIv);
    EXPECT_EQ(Plain(sealed->mac), Bytes(v.requestWire.end() - 32, v.requestWire.end()));
}

TEST(KnownAnswerTest, KeyDerivationAndProof) {
    const Vectors v;
    const SessionKeys keys = DeriveSessionKeys(v.secret, v.serverNonce, v.clientNonce);
    EXPECT_EQ(Plain(keys.macKey), v.macKey);
    EXPECT_EQ(Plain(keys.encryptionKey), v.encryptionKey);
    // Each key is HMAC-SHA256 keyed by the secret over serverNonce || clientNonce plus a final
    // byte: 0x01 for the MAC key, 0x02 for the encryption key.
    const Bytes m = Cat(v.serverNonce, v.clientNonce);
    EXPECT_EQ(OpenSslHmac(v.secret, Cat(m, Bytes{0x01})), v.macKey);
    EXPECT_EQ(OpenSslHmac(v.secret, Cat(m, Bytes{0x02})), v.encryptionKey);

    // The proof is HMAC-SHA256 under the MAC key over the server nonce alone.
    EXPECT_EQ(Plain(ComputeProof(keys, v.serverNonce)), v.proof);
    EXPECT_EQ(OpenSslHmac(v.macKey, v.serverNonce), v.proof);
    EXPECT_TRUE(VerifyProof(keys, v.serverNonce, v.proof));
    Bytes wrong = v.proof;
    wrong[31] ^= 1;
    EXPECT_FALSE(VerifyProof(keys, v.serverNonce, wrong));
    // A proof one byte short is refused, just like one with a flipped bit.
    EXPECT_FALSE(VerifyProof(keys, v.serverNonce, ByteView(v.proof).first(31)));
}

TEST(KnownAnswerTest, SealedSignRequestAsTheClientWritesAndTheServerOpensIt) {
    const Vectors v;
    const SessionKeys keys = DeriveSessionKeys(v.secret, v.serverNonce, v.clientNonce);
    const SecureBytes plaintext =
        SerializeRequest(2, EncodeSignHashRequest(Range(0xC0, 0xE0), EncodeKeyName("cert-1"),
                                                  kPadPkcs1Flag));
    // Type 2 with a 56-byte payload: hash field 4 + 32, key name field 4 + 12 for six UTF-16
    // units, and flags 4.
    EXPECT_EQ(Plain(plaintext), v.requestPlaintext);
    // Fixing the IV makes the sealed bytes reproducible, so they can equal a stored vector.
    EXPECT_EQ(SealMessageWithIv(keys, plaintext, v.requestIv), v.requestWire);

    // The same bytes straight from OpenSSL.
    const Bytes ciphertext = OpenSslAesCbc(true, v.encryptionKey, v.requestIv, v.requestPlaintext);
    // 24 bytes of IV length, IV and ciphertext length precede the ciphertext; 4 + 32 for the MAC
    // field follow it.
    ASSERT_EQ(v.requestWire.size(), 24 + ciphertext.size() + 4 + 32);
    EXPECT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), v.requestWire.begin() + 24));
    const Bytes mac = OpenSslHmac(v.macKey, ciphertext);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), v.requestWire.end() - 32));

    const auto sealed = ParseSealedMessage(v.requestWire, Receiver::Server);
    ASSERT_TRUE(sealed);
    const auto opened = OpenMessage(keys, *sealed, Receiver::Server);
    ASSERT_TRUE(opened);
    const RequestMessage request = DeserializeRequest(*opened);
    EXPECT_EQ(request.type, 2u);
    const SignHashRequest sign = DecodeSignHashRequest(request.payload);
    EXPECT_EQ(Bytes(sign.hash.begin(), sign.hash.end()), Range(0xC0, 0xE0));
    EXPECT_EQ(sign.keyName, "cert-1");
    EXPECT_EQ(sign.flags, kPadPkcs1Flag);
}

TEST(KnownAnswerTest, SealedAnswerAsTheServerWritesAndTheClientOpensIt) {
    const Vectors v;
    const SessionKeys keys = DeriveSessionKeys(v.secret, v.serverNonce, v.clientNonce);
    const SecureBytes plaintext = SerializeResponse(kStatusSuccess, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    // The 12-byte plaintext (status, length, four payload bytes) pads to a single 16-byte block.
    EXPECT_EQ(SealMessageWithIv(keys, plaintext, Range(0xB0, 0xC0)), v.responseWire);

    const auto sealed = ParseSealedMessage(v.responseWire, Receiver::Client);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(OpenSslAesCbc(false, v.encryptionKey, sealed->iv, sealed->ciphertext),
              Plain(plaintext));
    const auto opened = OpenMessage(keys, *sealed, Receiver::Client);
    ASSERT_TRUE(opened);
    const auto response = DeserializeResponse(*opened);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, kStatusSuccess);
    EXPECT_EQ(Plain(response->payload), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

}  // namespace
}  // namespace zentrika::protocol
