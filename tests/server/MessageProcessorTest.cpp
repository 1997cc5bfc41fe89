/*
 * Exercises MessageProcessor through its static error builder and through ProcessMessage, with the
 * services taken from TestServices, which record the calls they receive. An error payload is a
 * little-endian code, a byte length and UTF-8 text. The tests check that random input only ever
 * yields success or one of three codes. They also check that public-key answers follow the
 * certificate service as registrations change.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/Endian.h"
#include "server/PublicBlobCache.h"
#include "server/MessageProcessor.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/server/TestPipeClient.h"
#include "tests/support/server/TestServices.h"

namespace zentrika::server {
namespace {

using test::Concat;
using test::U32;

// Copies secure bytes into a plain Bytes so that EXPECT_EQ can compare them with the expected
// vectors.
Bytes Plain(const SecureBytes& bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

TEST(MessageProcessorTest, BuildErrorResponseWritesCodeLengthAndUtf8Text) {
    struct Case {
        std::int32_t code;
        std::optional<std::string_view> message;
        Bytes payload;
    };
    // The length counts UTF-8 bytes, not characters: "señal" is 6 bytes because ñ takes two, and
    // -1 goes out as 0xFFFFFFFF. No message and an empty one both give length 0.
    const Case cases[] = {
        {1002, "Operation failed.", Concat({U32(1002), U32(17), AsBytes("Operation failed.")})},
        {1500, std::nullopt, Concat({U32(1500), U32(0)})},
        {1001, "", Concat({U32(1001), U32(0)})},
        {-1, "señal", Concat({U32(0xFFFFFFFF), U32(6), AsBytes("señal")})},
    };
    for (const auto& c : cases) {
        const ProcessResult result = MessageProcessor::BuildErrorResponse(c.code, c.message);
        EXPECT_EQ(result.status, 0xFFFFFFFFu);
        EXPECT_EQ(Plain(result.payload), c.payload);
    }
}

// Whatever the payload, the processor answers and never throws; the answer is a success or one
// of the three error codes with the fixed message.
TEST(MessageProcessorTest, ArbitraryPayloadsAlwaysGetAnAnswer) {
    test::TestServices services;
    MessageProcessor processor(services.sign, services.cert, services.decrypt);
    // A fixed seed makes the 300 rounds the same on every run.
    std::mt19937 random(20240611);
    const Bytes name = test::Utf16Le(u"cert-Ñandú-1");
    // Whatever the processor writes to stderr on bad input is captured and thrown away at the end.
    testing::internal::CaptureStderr();
    for (int round = 0; round < 300; ++round) {
        // Types run from 1 to 4, and payloads hold from 0 to 47 random bytes.
        const std::uint32_t type = 1 + random() % 4;
        Bytes payload(random() % 48);
        for (auto& b : payload) b = static_cast<std::uint8_t>(random());
        // Mix in well-formed prefixes so that later fields are reached too.
        if (round % 3 == 0)
            payload = Concat({U32(32), Bytes(32, 1), U32(name.size()), name, payload});
        const ProcessResult result = processor.ProcessMessage(type, payload);
        if (result.status == kStatusSuccess) continue;
        ASSERT_EQ(result.status, kStatusError);
        // 25 bytes: a 4-byte code, a 4-byte length and the 17 bytes of the fixed message.
        ASSERT_EQ(result.payload.size(), 25u);
        const std::uint32_t code = LoadU32LE(result.payload.data());
        EXPECT_TRUE(code == 1001 || code == 1002 || code == 1500) << code;
    }
    testing::internal::GetCapturedStderr();
}

TEST(MessageProcessorTest, EmptyPublicKeyRequestAsksOnlyTheCertificateService) {
    test::TestServices services;
    MessageProcessor processor(services.sign, services.cert, services.decrypt);
    const ProcessResult result = processor.ProcessMessage(1, {});
    EXPECT_EQ(Plain(result.payload), Concat({U32(1001), U32(17), AsBytes("Operation failed.")}));
    // An empty payload still reaches the certificate service, once, with an empty name, and the
    // other two services are never asked.
    EXPECT_EQ(services.cert.Calls(), std::vector<std::string>{""});
    EXPECT_TRUE(services.sign.Calls().empty());
    EXPECT_TRUE(services.decrypt.Calls().empty());
}

// The processor remembers parsed public keys, but the certificate service decides on every
// request: a certificate removed or replaced under the same name is never answered from memory.
TEST(MessageProcessorTest, PublicKeyRequestFollowsTheCertificateServiceAfterEachChange) {
    test::TestServices services;
    MessageProcessor processor(services.sign, services.cert, services.decrypt);
    const Bytes name = test::Utf16Le(u"cert-Ñandú-1");
    const Bytes notLoaded = Concat({U32(1001), U32(17), AsBytes("Operation failed.")});
    const Bytes first = test::SharedKeyMaterial().certificate;
    const Bytes second = test::MakeSelfSignedCertificate(crypto::RsaPrivateKey::Generate(2048));

    struct Step {
        std::optional<Bytes> registered;  // none: removed
        Bytes answer;
    };
    // The sequence first, first, removed, second, first, removed covers a repeat, a removal and a
    // switch back to an earlier certificate. Each expected answer is a fresh parse of whatever is
    // registered at that step.
    const Step steps[] = {
        {first, PublicBlobOf(first)},
        {first, PublicBlobOf(first)},
        {std::nullopt, notLoaded},
        {second, PublicBlobOf(second)},
        {first, PublicBlobOf(first)},
        {std::nullopt, notLoaded},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].registered) {
            services.cert.Register(test::kTestKeyName, *steps[i].registered);
        } else {
            services.cert.Remove(test::kTestKeyName);
        }
        const ProcessResult result = processor.ProcessMessage(1, name);
        EXPECT_EQ(result.status, steps[i].registered ? kStatusSuccess : kStatusError) << i;
        EXPECT_EQ(Plain(result.payload), steps[i].answer) << i;
    }
}

}  // namespace
}  // namespace zentrika::server
