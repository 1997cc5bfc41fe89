/*
 * Tests the pipe protocol pieces with no server: parsing a request plaintext, deriving session
 * keys, sealing a message, serializing a response, and reading payload fields and UTF-16LE names.
 * Sealed output is checked against the test client's own key derivation and crypto calls, so both
 * sides must agree byte for byte.
 */
#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/Error.h"
#include "server/PayloadReader.h"
#include "server/PipeProtocol.h"
#include "tests/server/TestPipeClient.h"

namespace zentrika::server {
namespace {

using test::Concat;
using test::U32;

TEST(PipeProtocolTest, DeserializeTakesWhatIsPresentAndRejectsMalformedPlaintexts) {
    struct Case {
        const char* name;
        Bytes plaintext;
        std::uint32_t type;
        Bytes payload;
    };
    // The declared length is a cap, not a demand: the payload is whatever of those bytes is
    // present. So 1000 declared over 2 present yields 2, and bytes past the declared length are
    // dropped.
    const Case accepted[] = {
        {"exact", Concat({U32(2), U32(3), Bytes{7, 8, 9}}), 2, {7, 8, 9}},
        {"declared beyond the bytes present", Concat({U32(1), U32(1000), Bytes{5, 6}}), 1, {5, 6}},
        {"extra bytes ignored", Concat({U32(9), U32(1), Bytes{5, 6}}), 9, {5}},
        {"empty payload", Concat({U32(0xFFFFFFFF), U32(0)}), 0xFFFFFFFF, {}},
        {"largest positive length", Concat({U32(3), U32(0x7FFFFFFF), Bytes{1}}), 3, {1}},
    };
    for (const auto& c : accepted) {
        const RequestMessage message = DeserializeMessage(c.plaintext);
        EXPECT_EQ(message.type, c.type) << c.name;
        EXPECT_EQ(Bytes(message.payload.begin(), message.payload.end()), c.payload) << c.name;
    }
    // The length is read as signed, so 0x80000000 and 0xFFFFFFFF are negative and rejected, as is
    // any input too short for the two integers.
    const Bytes rejected[] = {
        Concat({U32(1), U32(0x80000000), Bytes{1, 2}}),  // negative length
        Concat({U32(1), U32(0xFFFFFFFF)}),
        Concat({U32(1), Bytes{0, 0, 0}}),  // shorter than the two integers
        {},
    };
    for (const auto& plaintext : rejected) {
        EXPECT_THROW(DeserializeMessage(plaintext), Error) << plaintext.size();
    }
}

TEST(PipeProtocolTest, SealedMessageOpensWithTheClientsOwnKeyDerivation) {
    const Bytes secret(32, 0x5A);
    const Bytes serverNonce(32, 0x01);
    const Bytes clientNonce(64, 0x02);
    const SessionKeys keys = DeriveSessionKeys(secret, serverNonce, clientNonce);
    const test::ClientKeys expected = test::DeriveClientKeys(secret, serverNonce, clientNonce);
    EXPECT_EQ(Bytes(keys.macKey.begin(), keys.macKey.end()), expected.macKey);
    EXPECT_EQ(Bytes(keys.encryptionKey.begin(), keys.encryptionKey.end()), expected.encryptionKey);
    EXPECT_NE(expected.macKey, expected.encryptionKey);

    // These lengths sit around the 16-byte block. PKCS#7 always adds padding, so 0 and 15 give 16
    // bytes of ciphertext, while 16 and 17 give 32.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u}) {
        const Bytes plaintext(length, 0x33);
        const Bytes wire = SealMessage(keys, plaintext);
        // 16-byte IV, whole blocks of PKCS#7, 32-byte MAC.
        const std::size_t c = length + 16 - length % 16;
        // Each of IV, ciphertext and MAC is prefixed by its own 4-byte length.
        ASSERT_EQ(wire.size(), 4 + 16 + 4 + c + 4 + 32);
        EXPECT_EQ(LoadU32LE(wire.data()), 16u);
        EXPECT_EQ(LoadU32LE(wire.data() + 20), c);
        EXPECT_EQ(LoadU32LE(wire.data() + 24 + c), 32u);
        const ByteView iv(wire.data() + 4, 16);
        const ByteView ciphertext(wire.data() + 24, c);
        // The MAC starts after the 4+16+4 bytes of IV field and ciphertext length, the c
        // ciphertext bytes and its own 4-byte length. It is an HMAC over the ciphertext alone.
        const ByteView mac(wire.data() + 28 + c, 32);
        EXPECT_TRUE(
            crypto::ConstantTimeEquals(mac, crypto::HmacSha256(expected.macKey, ciphertext)));
        EXPECT_EQ(crypto::AesCbcDecrypt(expected.encryptionKey, iv, ciphertext),
                  ToSecure(plaintext));
    }
    // A fresh IV for every message.
    EXPECT_NE(SealMessage(keys, Bytes{1}), SealMessage(keys, Bytes{1}));
}

TEST(PipeProtocolTest, SerializeWritesStatusLengthPayload) {
    EXPECT_EQ(SerializeMessage(0, Bytes{0xAB}), ToSecure(Concat({U32(0), U32(1), Bytes{0xAB}})));
    EXPECT_EQ(SerializeMessage(0xFFFFFFFF, {}), ToSecure(Concat({U32(0xFFFFFFFF), U32(0)})));
}

TEST(PayloadReaderTest, FieldsReadAsDeclaredOrAsRemain) {
    const Bytes payload = Concat({U32(5), Bytes{1, 2, 3}});
    PayloadReader reader(payload);
    EXPECT_EQ(reader.ReadUInt32(), 5u);
    // Asking for 5 bytes when only 3 remain returns those 3 and empties the reader, so the next
    // read throws.
    const ByteView field = reader.ReadBytes(5);
    EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_THROW(reader.ReadUInt32(), Error);

    PayloadReader huge(payload);
    // The count is taken as signed too: 0x80000000 throws, while 0x7FFFFFFF returns all 7 bytes.
    EXPECT_THROW(huge.ReadBytes(0x80000000u), Error);
    EXPECT_EQ(huge.ReadBytes(0x7FFFFFFFu).size(), payload.size());
}

TEST(PayloadReaderTest, Utf16LeDecodesAndReplacesWhatIsBroken) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // Broken input never throws. An odd trailing byte and each unpaired surrogate become U+FFFD,
    // which is EF BF BD in UTF-8, and a NUL code unit is kept as a NUL byte.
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
    for (const auto& c : cases) EXPECT_EQ(DecodeUtf16Le(c.in), c.out);
}

}  // namespace
}  // namespace zentrika::server
