// The blocking client call against the real pipe server over the real socket.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/FileUtil.h"
#include "platform/LocalPipe.h"
#include "platform/Paths.h"
#include "protocol/BootstrapSecret.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::protocol {
namespace {

using test::kTestKeyName;
using namespace std::chrono_literals;

// Only plain decimal digits for 1 to 600000 milliseconds parse. Zero, 600001, a sign, a unit
// suffix, a leading space, empty text, a value too large for any integer and a null pointer each
// give nullopt.
TEST(PipeTimeoutTest, ParsesWholeMillisecondsInRangeOnly) {
    struct Case {
        const char* text;
        std::optional<std::chrono::milliseconds> value;
    };
    const Case cases[] = {
        {"1", 1ms},          {"250", 250ms}, {"600000", 600000ms}, {"0", std::nullopt},
        {"600001", std::nullopt}, {"-5", std::nullopt}, {"5s", std::nullopt},
        {"", std::nullopt},  {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParsePipeTimeout(c.text), c.value) << (c.text ? c.text : "(unset)");
    }
}

class PipeCallTest : public test::ServerFixture {
protected:
    // Points a call at the fixture's server pipe and leaves the other options at their defaults.
    CallOptions Options() {
        CallOptions options;
        options.pipeName = pipeName_;
        return options;
    }
};

TEST_F(PipeCallTest, AnswersErrorsAndAbsentAgentAreToldApart) {
    CallOptions nobody;
    // A pipe name with no server behind it, tried before StartServer, gives Unreachable.
    nobody.pipeName = FreshPipeName();
    EXPECT_EQ(CallAgent(1, EncodeKeyName(std::string_view(kTestKeyName)), nobody).outcome,
              CallOutcome::Unreachable);

    StartServer();
    const CallResult key =
        CallAgent(1, EncodeKeyName(std::string_view(kTestKeyName)), Options());
    ASSERT_EQ(key.outcome, CallOutcome::Answered);
    // Message type 1 answers with an RSA public blob whose modulus must match the fixture's shared
    // key.
    const auto blob = DecodeRsaPublicBlob(key.payload);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->modulus, test::SharedKeyMaterial().key.PublicKey().Modulus());

    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("x"));
    const CallResult signature = CallAgent(
        2, EncodeSignHashRequest(hash, EncodeKeyName(std::string_view(kTestKeyName)), kPadPkcs1Flag),
        Options());
    ASSERT_EQ(signature.outcome, CallOutcome::Answered);
    // Type 2 returns a signature the shared public key verifies as PKCS#1 over SHA-256.
    EXPECT_TRUE(test::SharedKeyMaterial().key.PublicKey().VerifyHash(
        hash, signature.payload, crypto::HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1()));

    // An unknown type counts as an agent error, not a transport failure: error status, plus a
    // coded payload carrying the generic message.
    const CallResult unknown = CallAgent(9, {}, Options());
    EXPECT_EQ(unknown.outcome, CallOutcome::AgentError);
    EXPECT_EQ(unknown.status, kStatusError);
    const auto error = DecodeErrorPayload(unknown.payload);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<std::int32_t>(ErrorCode::UnknownMessageType));
    EXPECT_EQ(error->message, kOperationFailedMessage);
}

TEST_F(PipeCallTest, ASecretOtherThanTheAgentsBreaksTheExchangeAfterTheKeys) {
    StartServer();
    CallOptions options = Options();
    // A different secret folder means the two ends derive different keys; the result is Broken,
    // which is distinct from Unreachable.
    options.secretFolder = test::MakeTempFolder("other-secret");
    EXPECT_EQ(CallAgent(1, EncodeKeyName(std::string_view(kTestKeyName)), options).outcome,
              CallOutcome::Broken);
    // A client that cannot read its secret never gets as far.
    const auto damaged = test::MakeTempFolder("damaged-secret");
    // A 7-byte file in the secret's place cannot serve as the secret, so the outcome is
    // SecretUnavailable.
    platform::WriteFileAtomic(damaged / kBootstrapSecretFileName, Bytes(7, 1), 0600);
    options.secretFolder = damaged;
    EXPECT_EQ(CallAgent(1, EncodeKeyName(std::string_view(kTestKeyName)), options).outcome,
              CallOutcome::SecretUnavailable);
}

// A listener that greets correctly and then never answers.
TEST(PipeCallSilentAgentTest, EachReadIsBoundedByTheTimeOut) {
    const std::string name = "ZentrikaPipeSilent";
    platform::PipeServerEndpoint endpoint(name);
    auto instance = endpoint.CreateInstance();
    // Set by the agent thread and read by the test thread, hence atomic.
    std::atomic<bool> greeted{false};
    std::thread agent([&] {
        if (!instance->WaitForClient()) return;
        Bytes hello;
        AppendU32LE(hello, 1);
        AppendU32LE(hello, 32);
        // Eight header bytes plus 32 bytes of 0x11 form a valid version-1 greeting.
        hello.resize(40, 0x11);
        instance->Connection().WriteAll(hello, 5s);
        greeted = true;
        // Hold the connection open without a word until the client gives up.
        std::uint8_t sink[4096];
        // One-byte reads keep the connection open until the client closes it or 30 seconds pass.
        while (instance->Connection().ReadExact(std::span(sink, 1), 30s) ==
               platform::IoStatus::Ok) {
        }
    });
    CallOptions options;
    options.pipeName = name;
    // The call must be ended by this 200 ms I/O timeout rather than by the agent's 30 s read loop.
    options.ioTimeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const CallResult result = CallAgent(1, EncodeKeyName(std::string_view("k")), options);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.outcome, CallOutcome::Broken);
    EXPECT_TRUE(greeted);
    // At least one timeout must elapse; no upper bound is asserted.
    EXPECT_GE(waited, 200ms);
    agent.join();
}

// An agent that hangs up right after its greeting: the client's first write delivers nothing,
// so the agent never saw this client, and the call reports it unreachable rather than broken.
TEST(PipeCallHangUpTest, AFirstWriteThatDeliversNothingIsUnreachable) {
    const std::string name = "ZentrikaPipeHangUp";
    platform::PipeServerEndpoint endpoint(name);
    auto instance = endpoint.CreateInstance();
    std::thread agent([&] {
        if (!instance->WaitForClient()) return;
        // Stops receiving before greeting, so the client's write is refused whatever the timing.
        instance->Connection().StopReceiving();
        Bytes hello;
        AppendU32LE(hello, 1);
        AppendU32LE(hello, 32);
        hello.resize(40, 0x11);
        // The result of this write is not checked.
        instance->Connection().WriteAll(hello, 5s);
    });
    CallOptions options;
    options.pipeName = name;
    // The first write after the greeting is refused, and the call reports Unreachable rather than
    // Broken.
    EXPECT_EQ(CallAgent(1, EncodeKeyName(std::string_view("k")), options).outcome,
              CallOutcome::Unreachable);
    agent.join();
}

}  // namespace
}  // namespace zentrika::protocol
