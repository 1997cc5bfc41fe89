/*
 * Checks the protocol's byte-level codecs in isolation: request and response plaintexts,
 * key-operation and error payloads, RSA public blobs, UTF-16LE key names, message sealing under
 * derived session keys, and the length checks made while framing fields from a source. Most tests
 * build the expected bytes by hand with Concat and little-endian U32, so each expectation fixes an
 * exact layout in both directions. Server-side and client-side readers are held to different
 * rules, and several tests put the two side by side. A request takes whatever payload bytes are
 * present, while a response must hold everything it declares.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/Error.h"
#include "protocol/Framing.h"
#include "protocol/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/Sealing.h"
#include "tests/support/server/TestPipeClient.h"

namespace zentrika::protocol {
namespace {

using test::Concat;
using test::U32;

// Requests are read leniently: the payload is the declared length clipped to what follows the
// 8-byte header. Declaring 1000 with two bytes present yields {5, 6}, and declaring 1 before two
// bytes yields only {5}.
TEST(CodecTest, DeserializeTakesWhatIsPresentAndRejectsMalformedPlaintexts) {
    struct Case {
        const char* name;
        Bytes plaintext;
        std::uint32_t type;
        Bytes payload;
    };
    const Case accepted[] = {
        {"exact", Concat({U32(2), U32(3), Bytes{7, 8, 9}}), 2, {7, 8, 9}},
        {"declared beyond the bytes present", Concat({U32(1), U32(1000), Bytes{5, 6}}), 1, {5, 6}},
        {"extra bytes ignored", Concat({U32(9), U32(1), Bytes{5, 6}}), 9, {5}},
        {"empty payload", Concat({U32(0xFFFFFFFF), U32(0)}), 0xFFFFFFFF, {}},
        {"largest positive length", Concat({U32(3), U32(0x7FFFFFFF), Bytes{1}}), 3, {1}},
    };
    for (const auto& c : accepted) {
        const RequestMessage message = DeserializeRequest(c.plaintext);
        EXPECT_EQ(message.type, c.type) << c.name;
        EXPECT_EQ(Bytes(message.payload.begin(), message.payload.end()), c.payload) << c.name;
    }
    // Each rejection comes from one of two things: the length read as a signed 32-bit value, so
    // 0x80000000 and 0xFFFFFFFF count as negative, or a plaintext too short to hold both type and
    // length.
    const Bytes rejected[] = {
        Concat({U32(1), U32(0x80000000), Bytes{1, 2}}),  // negative length
        Concat({U32(1), U32(0xFFFFFFFF)}),
        Concat({U32(1), Bytes{0, 0, 0}}),  // shorter than the two integers
        {},
    };
    for (const auto& plaintext : rejected) {
        EXPECT_THROW(DeserializeRequest(plaintext), Error) << plaintext.size();
    }
}

// Checks the derived keys against the test client's independent derivation. Each sealed message is
// then opened with bare crypto primitives, which shows the wire layout is what a client expects.
TEST(CodecTest, SealedMessageOpensWithTheClientsOwnKeyDerivation) {
    const Bytes secret(32, 0x5A);
    const Bytes serverNonce(32, 0x01);
    const Bytes clientNonce(64, 0x02);
    const SessionKeys keys = DeriveSessionKeys(secret, serverNonce, clientNonce);
    const test::ClientKeys expected = test::DeriveClientKeys(secret, serverNonce, clientNonce);
    EXPECT_EQ(Bytes(keys.macKey.begin(), keys.macKey.end()), expected.macKey);
    EXPECT_EQ(Bytes(keys.encryptionKey.begin(), keys.encryptionKey.end()), expected.encryptionKey);
    EXPECT_NE(expected.macKey, expected.encryptionKey);

    // Lengths straddle the 16-byte AES block boundary.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u}) {
        const Bytes plaintext(length, 0x33);
        const Bytes wire = SealMessage(keys, plaintext);
        // 16-byte IV, whole blocks of PKCS#7, 32-byte MAC.
        const std::size_t c = length + 16 - length % 16;
        // PKCS#7 always adds padding, so c is the next multiple of 16 above length: 0 and 15 give
        // 16, 16 and 17 give 32. The IV, ciphertext and MAC each follow a 4-byte little-endian
        // length, hence the three extra 4s.
        ASSERT_EQ(wire.size(), 4 + 16 + 4 + c + 4 + 32);
        // Offsets follow from that layout: IV length at 0, IV at 4, ciphertext length at 20,
        // ciphertext at 24, MAC length at 24 + c, MAC at 28 + c.
        EXPECT_EQ(LoadU32LE(wire.data()), 16u);
        EXPECT_EQ(LoadU32LE(wire.data() + 20), c);
        EXPECT_EQ(LoadU32LE(wire.data() + 24 + c), 32u);
        const ByteView iv(wire.data() + 4, 16);
        const ByteView ciphertext(wire.data() + 24, c);
        const ByteView mac(wire.data() + 28 + c, 32);
        // The MAC is computed over the ciphertext alone, not over the IV or the length fields.
        EXPECT_TRUE(
            crypto::ConstantTimeEquals(mac, crypto::HmacSha256(expected.macKey, ciphertext)));
        EXPECT_EQ(crypto::AesCbcDecrypt(expected.encryptionKey, iv, ciphertext),
                  ToSecure(plaintext));
    }
    // A fresh IV for every message.
    EXPECT_NE(SealMessage(keys, Bytes{1}), SealMessage(keys, Bytes{1}));
}

// Both directions share one layout: a 32-bit head (status or type), the payload length, then the
// payload, all little-endian, returned as SecureBytes.
TEST(CodecTest, SerializeWritesHeadLengthPayload) {
    EXPECT_EQ(SerializeResponse(0, Bytes{0xAB}), ToSecure(Concat({U32(0), U32(1), Bytes{0xAB}})));
    EXPECT_EQ(SerializeResponse(0xFFFFFFFF, {}), ToSecure(Concat({U32(0xFFFFFFFF), U32(0)})));
    EXPECT_EQ(SerializeRequest(3, Bytes{1, 2}), ToSecure(Concat({U32(3), U32(2), Bytes{1, 2}})));
}

// Unlike DeserializeRequest, a declared length beyond the bytes present yields no value instead of
// a clipped payload, and a short input yields no value instead of throwing. Bytes past the
// declared length are still ignored.
TEST(CodecTest, ClientReadsAResponseOnlyWhenItHoldsWhatItDeclares) {
    struct Case {
        const char* name;
        Bytes plaintext;
        std::optional<std::uint32_t> status;
        Bytes payload;
    };
    const Case cases[] = {
        {"success", Concat({U32(0), U32(2), Bytes{7, 8}}), 0u, {7, 8}},
        {"empty success", Concat({U32(0), U32(0)}), 0u, {}},
        {"extra bytes ignored", Concat({U32(0), U32(1), Bytes{7, 8}}), 0u, {7}},
        {"error status", Concat({U32(0xFFFFFFFF), U32(0)}), 0xFFFFFFFFu, {}},
        {"declared beyond the bytes present", Concat({U32(0), U32(3), Bytes{7, 8}}), {}, {}},
        {"huge length", Concat({U32(0), U32(0xFFFFFFFF), Bytes{7}}), {}, {}},
        {"shorter than the header", Bytes{0, 0, 0, 0, 0, 0, 0}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto response = DeserializeResponse(c.plaintext);
        // Checking presence first keeps the dereferences below valid.
        ASSERT_EQ(response.has_value(), c.status.has_value()) << c.name;
        if (!response) continue;
        EXPECT_EQ(response->status, *c.status) << c.name;
        EXPECT_EQ(Bytes(response->payload.begin(), response->payload.end()), c.payload) << c.name;
    }
}

// Encodes key operations, compares them with the test helpers' independent payload builders, then
// decodes them back. Key names go out as UTF-16LE and come back as UTF-8 strings.
TEST(CodecTest, KeyOperationPayloadsRoundTripAndEndEarlyAsTheServerReadsThem) {
    const Bytes hash(32, 0x11);
    const Bytes name = EncodeKeyName(std::string_view("Ñ-cert"));
    EXPECT_EQ(name, test::Utf16Le(u"Ñ-cert"));
    const SecureBytes sign = EncodeSignHashRequest(hash, name, kPadPssFlag);
    EXPECT_EQ(sign, ToSecure(test::SignPayload(hash, u"Ñ-cert", kPadPssFlag)));
    const SignHashRequest decoded = DecodeSignHashRequest(sign);
    EXPECT_EQ(Bytes(decoded.hash.begin(), decoded.hash.end()), hash);
    EXPECT_EQ(decoded.keyName, "Ñ-cert");
    EXPECT_EQ(decoded.flags, kPadPssFlag);
    // Without the flags word a sign request is still whole.
    EXPECT_EQ(DecodeSignHashRequest(test::SignPayload(hash, u"a", std::nullopt)).flags,
              std::nullopt);

    const SecureBytes decrypt = EncodeDecryptRequest(Bytes{1, 2, 3}, name, kPadOaepFlag);
    EXPECT_EQ(decrypt, ToSecure(test::DecryptPayload(Bytes{1, 2, 3}, u"Ñ-cert", kPadOaepFlag)));
    const DecryptRequest opened = DecodeDecryptRequest(decrypt);
    EXPECT_EQ(Bytes(opened.data.begin(), opened.data.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(opened.keyName, "Ñ-cert");
    EXPECT_EQ(opened.flags, kPadOaepFlag);
    // A decrypt request needs its flags; a hash length beyond the payload swallows the rest.
    EXPECT_THROW(DecodeDecryptRequest(ByteView(decrypt).first(decrypt.size() - 1)), Error);
    // With nothing left after the hash, the key name field cannot be read, and decoding throws
    // Error rather than returning an empty name.
    EXPECT_THROW(DecodeSignHashRequest(Concat({U32(100), hash})), Error);
}

// Error payloads decode to an optional instead of throwing. The full encoding is 25 bytes, and
// both the first 24 of them and a 3-byte input yield nothing.
TEST(CodecTest, ErrorPayloadCarriesCodeAndUtf8Text) {
    const Bytes payload = EncodeErrorPayload(1002, kOperationFailedMessage);
    EXPECT_EQ(payload.size(), 25u);
    const auto decoded = DecodeErrorPayload(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, 1002);
    EXPECT_EQ(decoded->message, "Operation failed.");
    EXPECT_FALSE(DecodeErrorPayload(ByteView(payload).first(24)));
    EXPECT_FALSE(DecodeErrorPayload(Bytes{1, 0, 0}));
}

// Round-trips a blob with a 256-byte modulus. The broken cases then each change a single header
// word (byte offsets 0 to 16), add or drop bytes, or give a bit length that does not fit the
// modulus; every one must make decoding fail.
TEST(CodecTest, RsaPublicBlobDecodesOnlyAWholeWellFormedBlob) {
    const Bytes exponent{1, 0, 1};
    const Bytes modulus(256, 0xC3);
    const Bytes blob = EncodeRsaPublicBlob(exponent, modulus);
    ASSERT_EQ(blob.size(), 24u + 3 + 256);
    EXPECT_EQ(LoadU32LE(blob.data()), 0x31415352u);
    // The encoder states the bit length as eight times the modulus byte count: 256 bytes give
    // 2048.
    EXPECT_EQ(LoadU32LE(blob.data() + 4), 2048u);
    const auto decoded = DecodeRsaPublicBlob(blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bitLength, 2048u);
    EXPECT_EQ(decoded->exponent, exponent);
    EXPECT_EQ(decoded->modulus, modulus);

    // Returns a copy of the good blob with one little-endian word replaced.
    auto with = [&](std::size_t offset, std::uint32_t value) {
        Bytes copy = blob;
        StoreU32LE(copy.data() + offset, value);
        return copy;
    };
    const Bytes broken[] = {
        with(0, 0x32415352),                    // private magic
        with(8, 0),                             // no exponent
        with(12, 300),                          // modulus beyond the end
        with(16, 1),                            // prime counts must be zero
        Concat({blob, Bytes{0}}),               // trailing byte
        Bytes(blob.begin(), blob.begin() + 23),  // shorter than the header
        with(4, 2047),                           // fewer bits than the modulus has
        with(4, 2056),                           // a bit length of another byte count
        with(4, 0),                              // no bit length at all
    };
    for (const auto& b : broken) EXPECT_FALSE(DecodeRsaPublicBlob(b)) << b.size();
    // A zero modulus has no bits to describe.
    EXPECT_FALSE(DecodeRsaPublicBlob(EncodeRsaPublicBlob(exponent, Bytes(256, 0))));
}

// A stated bit length is accepted only if it is at least the modulus's significant bit count and
// rounds up to exactly its significant byte count.
TEST(CodecTest, RsaPublicBlobBitLengthCountsSignificantBits) {
    const Bytes exponent{3};
    // A modulus of 2047 significant bits in 256 bytes: 2047 and 2048 describe it, 2040 does
    // not (too few bits) and neither does 2049 (another byte count).
    Bytes modulus(256, 0xFF);
    // 0x7F clears the top bit of the first byte, which leaves 2047 significant bits.
    modulus[0] = 0x7F;
    Bytes blob = EncodeRsaPublicBlob(exponent, modulus);
    for (const std::uint32_t bits : {2047u, 2048u}) {
        StoreU32LE(blob.data() + 4, bits);
        const auto decoded = DecodeRsaPublicBlob(blob);
        ASSERT_TRUE(decoded) << bits;
        EXPECT_EQ(decoded->bitLength, bits);
    }
    // 2040 is below 2047, and 2049 rounds up to 257 bytes instead of 256.
    for (const std::uint32_t bits : {2040u, 2049u}) {
        StoreU32LE(blob.data() + 4, bits);
        EXPECT_FALSE(DecodeRsaPublicBlob(blob)) << bits;
    }
    // A leading zero byte is allowed when the bit length still counts the significant bytes.
    Bytes padded = Concat({Bytes{0}, Bytes(256, 0xC3)});
    // The encoder states 257 * 8 = 2056 for this 257-byte field.
    Bytes withZero = EncodeRsaPublicBlob(exponent, padded);
    EXPECT_FALSE(DecodeRsaPublicBlob(withZero));  // 2056 bits stated, 2048 present
    // 2048 rounds up to the 256 significant bytes after the zero, so the same blob now decodes.
    StoreU32LE(withZero.data() + 4, 2048);
    EXPECT_TRUE(DecodeRsaPublicBlob(withZero));
}

// Runs the same seal, open and tamper cycle for both receivers. It then probes the length rules
// where the two receivers differ and the ranges they share.
TEST(CodecTest, OpeningRefusesTamperingAndTheOtherEndsLengths) {
    const Bytes secret(32, 0x42);
    const SessionKeys keys = DeriveSessionKeys(secret, Bytes(32, 1), Bytes(32, 2));
    const Bytes wire = SealMessage(keys, Bytes{9, 9, 9});
    for (const Receiver receiver : {Receiver::Server, Receiver::Client}) {
        const auto sealed = ParseSealedMessage(wire, receiver);
        ASSERT_TRUE(sealed);
        const auto opened = OpenMessage(keys, *sealed, receiver);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, ToSecure(Bytes{9, 9, 9}));

        SealedMessage flipped = *sealed;
        // A single flipped ciphertext bit or MAC bit makes OpenMessage return no value rather than
        // throw.
        flipped.ciphertext[3] ^= 0x01;
        EXPECT_FALSE(OpenMessage(keys, flipped, receiver));
        SealedMessage badMac = *sealed;
        badMac.mac.back() ^= 0x80;
        EXPECT_FALSE(OpenMessage(keys, badMac, receiver));
    }
    // The server takes only 16-byte IVs; a client takes 1 to 16 and then fails to decrypt.
    EXPECT_FALSE(AcceptsIvLength(Receiver::Server, 15));
    EXPECT_TRUE(AcceptsIvLength(Receiver::Client, 15));
    EXPECT_FALSE(AcceptsIvLength(Receiver::Client, 17));
    // Shrinking the IV after parsing leaves 15 bytes, which the client rule admits, so the failure
    // appears inside OpenMessage as a thrown Error.
    SealedMessage shortIv = *ParseSealedMessage(wire, Receiver::Client);
    shortIv.iv.pop_back();
    EXPECT_THROW(OpenMessage(keys, shortIv, Receiver::Client), Error);
    // A MAC of 33 bytes whose first 32 are right: the server compares the whole field, a client
    // refuses the length.
    SealedMessage longMac = *ParseSealedMessage(wire, Receiver::Server);
    longMac.mac.push_back(0);
    EXPECT_FALSE(OpenMessage(keys, longMac, Receiver::Server));
    EXPECT_FALSE(OpenMessage(keys, longMac, Receiver::Client));
    // Length fields out of range, and a message with bytes beyond its end.
    EXPECT_FALSE(AcceptsCiphertextLength(0));
    // Ciphertext lengths from 1 up to 0x100000 inclusive pass.
    EXPECT_FALSE(AcceptsCiphertextLength(0x100001));
    EXPECT_TRUE(AcceptsCiphertextLength(0x100000));
    EXPECT_FALSE(AcceptsMacLength(129));
    // A sealed message must end exactly at its MAC: one trailing byte, or one byte missing, is
    // refused.
    EXPECT_FALSE(ParseSealedMessage(Concat({wire, Bytes{0}}), Receiver::Server));
    EXPECT_FALSE(ParseSealedMessage(ByteView(wire).first(wire.size() - 1), Receiver::Client));
}

// A source that records what each read asked for.
class RecordingSource final : public FieldSource {
public:
    explicit RecordingSource(ByteView bytes) : memory_(bytes) {}
    // Logs the request before delegating, so a read that MemorySource then fails is still
    // recorded.
    bool Fill(std::span<std::uint8_t> out, Part part) override {
        reads.push_back({out.size(), part});
        return memory_.Fill(out, part);
    }
    // Each entry pairs the requested byte count with the part of the field it was for.
    std::vector<std::pair<std::size_t, Part>> reads;

private:
    MemorySource memory_;
};

TEST(FramingTest, AFieldLengthIsCheckedBeforeItsBytesAreRead) {
    using Part = FieldSource::Part;
    {
        const Bytes wire = Concat({U32(3), Bytes{7, 8, 9, 10}});
        RecordingSource source(wire);
        SecureBytes out;
        // Four bytes follow a length of 3, but only three are requested, so the fourth is never
        // read.
        ASSERT_TRUE(ReadField(source, AcceptsProofLength, out));
        EXPECT_EQ(out, (SecureBytes{7, 8, 9}));
        EXPECT_EQ(source.reads, (std::vector<std::pair<std::size_t, Part>>{{4, Part::Length},
                                                                            {3, Part::Bytes}}));
    }
    // Refused lengths: nothing more is read. A length of 2^31 or more reads as negative.
    for (const std::uint32_t length : {0u, 129u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        const Bytes wire = Concat({U32(length), Bytes(200, 1)});
        RecordingSource source(wire);
        SecureBytes out;
        EXPECT_FALSE(ReadField(source, AcceptsProofLength, out));
        // A single read means only the 4-byte length was taken; 0 and 129 fall outside the proof
        // range of 1 to 128.
        EXPECT_EQ(source.reads.size(), 1u);
    }
    // A field shorter than its length, and half a length field.
    for (const Bytes& wire : {Concat({U32(5), Bytes{1, 2}}), Bytes{5, 0}}) {
        // Here the source runs dry, either inside the field bytes or inside the length itself, and
        // ReadField reports false.
        MemorySource source(wire);
        SecureBytes out;
        EXPECT_FALSE(ReadField(source, AcceptsProofLength, out));
    }
}

// A greeting is a version word that must be 1, then a nonce field of 1 to 32 bytes. 0xFFFFFFE0
// reads as a negative length.
TEST(FramingTest, AClientAcceptsOnlyAVersionOneGreetingWithANonceOfOneTo32Bytes) {
    const struct {
        const char* name;
        Bytes wire;
        std::optional<Bytes> nonce;
    } cases[] = {
        {"32-byte nonce", Concat({U32(1), U32(32), Bytes(32, 9)}), Bytes(32, 9)},
        {"1-byte nonce", Concat({U32(1), U32(1), Bytes{4}}), Bytes{4}},
        {"version 2", Concat({U32(2), U32(32), Bytes(32, 9)}), std::nullopt},
        {"version 0", Concat({U32(0), U32(32), Bytes(32, 9)}), std::nullopt},
        {"nonce length 0", Concat({U32(1), U32(0)}), std::nullopt},
        {"nonce length 33", Concat({U32(1), U32(33), Bytes(33, 9)}), std::nullopt},
        {"negative nonce length", Concat({U32(1), U32(0xFFFFFFE0)}), std::nullopt},
        {"nonce shorter than declared", Concat({U32(1), U32(32), Bytes(31, 9)}), std::nullopt},
        {"half a version", Bytes{1, 0}, std::nullopt},
        {"nothing", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.wire);
        const auto nonce = ReadGreeting(source);
        ASSERT_EQ(nonce.has_value(), c.nonce.has_value());
        if (nonce) {
            EXPECT_EQ(Bytes(nonce->begin(), nonce->end()), *c.nonce);
        }
    }
    // What the agent writes, the client reads.
    const Bytes nonce(32, 0x21);
    // EncodeGreeting and ReadGreeting must agree, so the round trip returns the same nonce.
    const SecureBytes greeting = EncodeGreeting(nonce);
    MemorySource source(greeting);
    EXPECT_EQ(ReadGreeting(source), ToSecure(nonce));
}

TEST(FramingTest, TheAgentAcceptsClientNoncesOfOneTo64AndProofsOfOneTo128Bytes) {
    for (const std::int64_t length : {0, 1, 64, 65, 128, 129, -1}) {
        SCOPED_TRACE(length);
        // The predicates take a signed 64-bit length, so -1 is passed directly.
        EXPECT_EQ(AcceptsClientNonceLength(length), length >= 1 && length <= 64);
        EXPECT_EQ(AcceptsProofLength(length), length >= 1 && length <= 128);
        EXPECT_EQ(AcceptsServerNonceLength(length), length >= 1 && length <= 32);
    }
}

// ReadBytes clips a declared count to what remains, yet throws for a count that reads as negative.
// ReadUInt32 throws when fewer than four bytes remain.
TEST(FieldReaderTest, FieldsReadAsDeclaredOrAsRemain) {
    const Bytes payload = Concat({U32(5), Bytes{1, 2, 3}});
    FieldReader reader(payload);
    EXPECT_EQ(reader.ReadUInt32(), 5u);
    // Five bytes are declared and three remain, so the span holds {1, 2, 3} and consumes the rest.
    const ByteView field = reader.ReadBytes(5);
    EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_THROW(reader.ReadUInt32(), Error);

    FieldReader huge(payload);
    EXPECT_THROW(huge.ReadBytes(0x80000000u), Error);
    // A fresh reader over the whole 8-byte payload returns all of it for the largest positive
    // count.
    EXPECT_EQ(huge.ReadBytes(0x7FFFFFFFu).size(), payload.size());
}

// Each broken unit (an odd trailing byte or an unpaired surrogate) becomes U+FFFD, EF BF BD in
// UTF-8. Valid text, surrogate pairs and NUL pass through unchanged.
TEST(FieldReaderTest, Utf16LeDecodesAndReplacesWhatIsBroken) {
    struct Case {
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {test::Utf16Le(u"cert-1"), "cert-1"},
        {test::Utf16Le(u"Ñandú"), "Ñandú"},
        {test::Utf16Le(u"€"), "\xE2\x82\xAC"},
        {test::Utf16Le(u"\U0001F511"), "\xF0\x9F\x94\x91"},               // surrogate pair
        {Concat({test::Utf16Le(u"ab"), Bytes{0x63}}), "ab\xEF\xBF\xBD"},  // odd trailing byte
        {Bytes{0x3D, 0xD8, 0x41, 0x00},
         "\xEF\xBF\xBD"
         "A"},                                             // lone high surrogate
        {Bytes{0x41, 0x00, 0x11, 0xDC}, "A\xEF\xBF\xBD"},  // lone low surrogate
        {Bytes{0x3D, 0xD8}, "\xEF\xBF\xBD"},               // high surrogate at the end
        {Bytes{0x00, 0x00}, std::string(1, '\0')},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeKeyName(c.in), c.out);
}

}  // namespace
}  // namespace zentrika::protocol
