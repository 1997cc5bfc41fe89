// The one typed client of the agent over a scripted exchange: what each request puts on the
// wire, and the one outcome each answer of the exchange becomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/AgentClient.h"
#include "protocol/Messages.h"

namespace zentrika::protocol {
namespace {

// Builds the result the scripted exchange hands back; the payload is converted to the secure byte
// type, and the status defaults to 0.
CallResult Call(CallOutcome outcome, Bytes payload = {}, std::uint32_t status = 0) {
    CallResult result;
    result.outcome = outcome;
    result.payload = ToSecure(payload);
    result.status = status;
    return result;
}

// An agent refusal as the codec would carry it: the code as int32 plus the fixed operation-failed
// message, under kStatusError.
CallResult AgentError(ErrorCode code) {
    return Call(CallOutcome::AgentError,
                EncodeErrorPayload(static_cast<std::int32_t>(code), kOperationFailedMessage),
                kStatusError);
}

// One request as the exchange received it: the message type and a plain copy of its payload.
struct Sent {
    std::uint32_t type;
    Bytes payload;
};

// An exchange that records each request and answers `answer`.
AgentExchange Answering(CallResult answer, std::vector<Sent>* sent) {
    // `answer` is captured by value, so every call returns the same result; `sent` must outlive
    // the client, because each request is appended through it.
    return [answer, sent](std::uint32_t type, ByteView payload) {
        sent->push_back({type, ToBytes(payload)});
        return answer;
    };
}

TEST(AgentClientTest, EachRequestIsEncodedWithTheCodec) {
    std::vector<Sent> sent;
    // Every request gets the one-byte answer {1}; only what goes on the wire is checked here.
    const AgentClient agent(Answering(Call(CallOutcome::Answered, {1}), &sent));
    const Bytes hash(32, 0xC3);
    // The same key name is given as UTF-8 and as UTF-16 so that the check at sent[1] can show both
    // encode to identical bytes.
    agent.PublicKey(std::string_view("cert-Ñ"));
    agent.PublicKey(u"cert-Ñ");
    agent.SignHash(hash, std::string_view("cert-Ñ"), kPadPssFlag);
    agent.Decrypt(hash, u"cert-Ñ", kPadOaepFlag);
    ASSERT_EQ(sent.size(), 4u);
    const Bytes name = EncodeKeyName(std::u16string_view(u"cert-Ñ"));
    // Per these checks, public-key requests go as type 1, signing as type 2 and decryption as type
    // 3.
    EXPECT_EQ(sent[0].type, 1u);
    EXPECT_EQ(sent[0].payload, name);
    EXPECT_EQ(sent[1].payload, name);
    EXPECT_EQ(sent[2].type, 2u);
    // Payloads are compared against the codec's own request encoders, so the client adds nothing
    // of its own.
    EXPECT_EQ(ToBytes(sent[2].payload), ToBytes(EncodeSignHashRequest(hash, name, kPadPssFlag)));
    EXPECT_EQ(sent[3].type, 3u);
    EXPECT_EQ(ToBytes(sent[3].payload), ToBytes(EncodeDecryptRequest(hash, name, kPadOaepFlag)));
}

// For each result the exchange can give, the table says what a public-key, a sign and a decrypt
// request each become.
TEST(AgentClientTest, EveryAnswerOfTheExchangeIsOneOutcome) {
    // An error payload that is expected to fail decoding; answers built from it carry no decoded
    // error, as the check in the loop shows.
    const Bytes damagedError = {0xe9, 0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 'x'};
    enum class Request { PublicKey, Sign, Decrypt };
    const struct {
        const char* name;
        CallResult call;
        AgentOutcome publicKey, sign, decrypt;
    } cases[] = {
        {"answered", Call(CallOutcome::Answered, {7, 7}), AgentOutcome::Done, AgentOutcome::Done,
         AgentOutcome::Done},
        // An empty answer is a public key the caller's decoder refuses, no signature at all, and
        // an empty plaintext.
        {"answered empty", Call(CallOutcome::Answered), AgentOutcome::Done, AgentOutcome::Failed,
         AgentOutcome::Done},
        {"certificate not loaded", AgentError(ErrorCode::CertificateNotLoaded),
         AgentOutcome::NotLoaded, AgentOutcome::NotLoaded, AgentOutcome::NotLoaded},
        // Every refusal of a public-key request is a key the agent does not serve.
        {"processing failed", AgentError(ErrorCode::ProcessingFailed), AgentOutcome::NotLoaded,
         AgentOutcome::Refused, AgentOutcome::Refused},
        {"unknown message type", AgentError(ErrorCode::UnknownMessageType),
         AgentOutcome::NotLoaded, AgentOutcome::Refused, AgentOutcome::Refused},
        {"damaged error payload", Call(CallOutcome::AgentError, damagedError, kStatusError),
         AgentOutcome::NotLoaded, AgentOutcome::Refused, AgentOutcome::Refused},
        {"unreachable", Call(CallOutcome::Unreachable), AgentOutcome::Unreachable,
         AgentOutcome::Unreachable, AgentOutcome::Unreachable},
        {"secret unavailable", Call(CallOutcome::SecretUnavailable), AgentOutcome::Unreachable,
         AgentOutcome::Unreachable, AgentOutcome::Unreachable},
        {"broken", Call(CallOutcome::Broken), AgentOutcome::Failed, AgentOutcome::Failed,
         AgentOutcome::Failed},
        {"out of memory", Call(CallOutcome::OutOfMemory), AgentOutcome::OutOfMemory,
         AgentOutcome::OutOfMemory, AgentOutcome::OutOfMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> sent;
        const AgentClient agent(Answering(c.call, &sent));
        const Bytes hash(32, 1);
        const AgentAnswer publicKey = agent.PublicKey(u"k");
        const AgentAnswer sign = agent.SignHash(hash, u"k", kPadPkcs1Flag);
        const AgentAnswer decrypt = agent.Decrypt(hash, u"k", kPadPkcs1Flag);
        EXPECT_STREQ(AgentOutcomeName(publicKey.outcome), AgentOutcomeName(c.publicKey));
        EXPECT_STREQ(AgentOutcomeName(sign.outcome), AgentOutcomeName(c.sign));
        EXPECT_STREQ(AgentOutcomeName(decrypt.outcome), AgentOutcomeName(c.decrypt));
        // A done answer passes the payload through unchanged; every other outcome must leave it
        // empty.
        for (const AgentAnswer* answer : {&publicKey, &sign, &decrypt}) {
            if (answer->done()) {
                EXPECT_EQ(answer->payload, c.call.payload);
            } else {
                EXPECT_TRUE(answer->payload.empty());
            }
            // Agent errors keep kStatusError, and the decoded error is present exactly when the
            // payload is not the damaged one.
            if (c.call.outcome == CallOutcome::AgentError) {
                EXPECT_EQ(answer->status, kStatusError);
                EXPECT_EQ(answer->error.has_value(), ToBytes(c.call.payload) != damagedError);
            }
        }
    }
}

// The decoded error keeps the agent's own code and message for the caller.
TEST(AgentClientTest, AnErrorAnswerKeepsTheAgentsCodeAndMessage) {
    std::vector<Sent> sent;
    const AgentClient agent(Answering(AgentError(ErrorCode::ProcessingFailed), &sent));
    const AgentAnswer answer = agent.Decrypt(Bytes(16, 1), u"k", kPadPkcs1Flag);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, static_cast<std::int32_t>(ErrorCode::ProcessingFailed));
    EXPECT_EQ(answer.error->message, kOperationFailedMessage);
}

}  // namespace
}  // namespace zentrika::protocol
