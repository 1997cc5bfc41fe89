// The provider's parts and its function table linked in, with a scripted agent in place of the
// pipe: every answer the agent can give (or fail to give) and the status each entry that asks
// it makes of that, the requests as the agent's decoders read them, and the trace's reason.

#include <gtest/gtest.h>

#include <vector>

#include "ksp/Key.h"
#include "platform/Crypto.h"
#include "platform/cng/NCrypt.h"
#include "protocol/Messages.h"
#include "tests/ksp/KspStatus.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/agent/ScriptedAgent.h"

// The provider's entry point is declared with C linkage so the test calls the function table
// getter the provider itself exports; SetUp passes a null provider name and zero flags and
// requires STATUS_SUCCESS before anything else runs.
extern "C" NTSTATUS GetKeyStorageInterface(LPCWSTR pszProviderName,
                                           NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                           DWORD dwFlags);

namespace zentrika::test::ksp {
namespace {

using protocol::CallOutcome;
using protocol::CallResult;
using protocol::ErrorCode;
using protocol::MessageType;

constexpr char16_t kKeyName[] = u"clave-Ñ";

// Builds the RSA public blob that a successful OpenKey answer carries, from the exponent and
// modulus of the certificate parsed from kCertUnoPem, so the opened key matches a real
// certificate's key.
Bytes PublicBlob() {
    const auto key = crypto::X509Certificate::FromPem(kCertUnoPem).PublicKey();
    return protocol::EncodeRsaPublicBlob(key.Exponent(), key.Modulus());
}

// A well-formed blob of a 256-bit key: shorter than the provider takes.
Bytes ShortKeyBlob() {
    // Thirty-two modulus bytes make a 256-bit key; setting the first byte to 0xc1 sets the top
    // bit, so the modulus really is 256 bits long and not shorter.
    Bytes modulus(32, 0x5b);
    modulus[0] = 0xc1;
    return protocol::EncodeRsaPublicBlob(Bytes{1, 0, 1}, modulus);
}

// Every test gets a fresh function table and provider handle from SetUp. TearDown frees the
// provider only if one was opened, then installs an empty exchange so no later test reaches an
// agent left by an earlier one.
class KspScriptedAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // table_ or without an open provider.
        ASSERT_EQ(GetKeyStorageInterface(nullptr, &table_, 0), STATUS_SUCCESS);
        ASSERT_STATUS(table_->OpenProvider(&provider_, u"Zentrika Key Storage Provider", 0),
                      ERROR_SUCCESS);
    }
    void TearDown() override {
        // provider_ stays 0 when OpenProvider failed or never ran, so FreeProvider only ever gets
        // a handle the provider handed out.
        if (provider_ != 0) table_->FreeProvider(provider_);
        zentrika::ksp::SetAgentExchange({});
    }

    // OpenKey under `agent`; the key handle (0 when it failed).
    SECURITY_STATUS Open(const ScriptedAgent& agent, NCRYPT_KEY_HANDLE& key) {
        // The exchange is installed before OpenKey because OpenKey sends its public-key request
        // through whatever exchange is set at that moment; AKeyKeepsTheAgentItWasOpenedWith shows
        // the key then keeps it.
        zentrika::ksp::SetAgentExchange(agent.Exchange());
        // Zeroed first so an OpenKey that fails without touching the handle still reads as 0,
        // which the callers compare against and use to decide whether to call FreeKey.
        key = 0;
        return table_->OpenKey(provider_, &key, kKeyName, 0, 0);
    }

    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
    // 0 means no provider is open; TearDown relies on this.
    NCRYPT_PROV_HANDLE provider_ = 0;
};

// Each row scripts the answer to the public-key request and the answers to the sign or decrypt
// request, opens a key, and for operation rows also runs SignHash or Decrypt. It then checks the
// status, the output on success and the exact sequence of request types the agent received.
TEST_F(KspScriptedAgentTest, EveryAgentOutcomeOfEveryEntryThatAsksIt) {
    const Bytes blob = PublicBlob();
    // The good blob plus one zero byte: the provider must reject a blob longer than its own
    // contents with NTE_INVALID_PARAMETER rather than ignore the extra byte.
    Bytes trailing = blob;
    trailing.push_back(0);
    // 256 bytes fill the 256-byte output buffer the loop passes exactly; the 300-byte row goes
    // past it and expects NTE_BUFFER_TOO_SMALL.
    const Bytes signature(256, 0xa5);
    const Bytes plaintext = {'h', 'o', 'l', 'a'};
    // The successful public-key answer shared by every SignHash and Decrypt row, because those
    // rows need the open to succeed before the operation can run.
    const CallResult served = Answered(blob);
    const auto PK = MessageType::PublicKeyRequest;
    const auto SIGN = MessageType::SignHashRequest;
    const auto DECRYPT = MessageType::DecryptRequest;

    enum class Entry { OpenKey, SignHash, Decrypt };
    // operation is a list of scripted answers and is empty for OpenKey rows; requests is the
    // expected order of message types, PK alone for OpenKey rows and PK then SIGN or DECRYPT for
    // the others.
    const struct {
        const char* name;
        Entry entry;
        CallResult publicKey;               // the answer to OpenKey's request
        std::vector<CallResult> operation;  // the answer to the sign or decrypt request
        SECURITY_STATUS status;
        std::vector<MessageType> requests;
        Bytes output;  // what the entry hands back when it succeeds
    } cases[] = {
        // clang-format off
        // Opening a key asks for its public part.
        {"served", Entry::OpenKey, served, {}, ERROR_SUCCESS, {PK}, {}},
        {"no agent", Entry::OpenKey, Failed(CallOutcome::Unreachable), {}, NTE_BAD_KEYSET, {PK}, {}},
        {"no secret", Entry::OpenKey, Failed(CallOutcome::SecretUnavailable), {}, NTE_BAD_KEYSET,
         {PK}, {}},
        // The one answer that changed: it was NTE_BAD_KEYSET.
        {"out of memory", Entry::OpenKey, Failed(CallOutcome::OutOfMemory), {}, NTE_NO_MEMORY,
         {PK}, {}},
        {"broken exchange", Entry::OpenKey, Failed(CallOutcome::Broken), {}, NTE_BAD_KEY, {PK}, {}},
        {"certificate not loaded", Entry::OpenKey, Refused(ErrorCode::CertificateNotLoaded), {},
         NTE_BAD_KEYSET, {PK}, {}},
        {"processing failed", Entry::OpenKey, Refused(ErrorCode::ProcessingFailed), {},
         NTE_BAD_KEYSET, {PK}, {}},
        {"damaged error answer", Entry::OpenKey, RefusedDamaged(), {}, NTE_BAD_KEYSET, {PK}, {}},
        {"blob with a trailing byte", Entry::OpenKey, Answered(trailing), {}, NTE_INVALID_PARAMETER,
         {PK}, {}},
        {"empty answer", Entry::OpenKey, Answered({}), {}, NTE_BAD_KEY, {PK}, {}},
        {"key shorter than the provider takes", Entry::OpenKey, Answered(ShortKeyBlob()), {},
         NTE_NOT_SUPPORTED, {PK}, {}},

        // Signing: every failure of the agent is an internal error.
        {"signature", Entry::SignHash, served, {Answered(signature)}, ERROR_SUCCESS, {PK, SIGN},
         signature},
        {"empty signature", Entry::SignHash, served, {Answered({})}, NTE_INTERNAL_ERROR,
         {PK, SIGN}, {}},
        {"signature longer than the buffer", Entry::SignHash, served, {Answered(Bytes(300, 1))},
         NTE_BUFFER_TOO_SMALL, {PK, SIGN}, {}},
        {"agent gone", Entry::SignHash, served, {Failed(CallOutcome::Unreachable)},
         NTE_INTERNAL_ERROR, {PK, SIGN}, {}},
        {"secret gone", Entry::SignHash, served, {Failed(CallOutcome::SecretUnavailable)},
         NTE_INTERNAL_ERROR, {PK, SIGN}, {}},
        {"out of memory while signing", Entry::SignHash, served,
         {Failed(CallOutcome::OutOfMemory)}, NTE_NO_MEMORY, {PK, SIGN}, {}},
        {"exchange broken", Entry::SignHash, served, {Failed(CallOutcome::Broken)},
         NTE_INTERNAL_ERROR, {PK, SIGN}, {}},
        {"certificate removed", Entry::SignHash, served, {Refused(ErrorCode::CertificateNotLoaded)},
         NTE_INTERNAL_ERROR, {PK, SIGN}, {}},
        {"signature refused", Entry::SignHash, served, {Refused(ErrorCode::ProcessingFailed)},
         NTE_INTERNAL_ERROR, {PK, SIGN}, {}},

        // Decrypting, the same way; an empty plaintext is no decryption.
        {"plaintext", Entry::Decrypt, served, {Answered(plaintext)}, ERROR_SUCCESS, {PK, DECRYPT},
         plaintext},
        {"empty plaintext", Entry::Decrypt, served, {Answered({})}, NTE_INTERNAL_ERROR,
         {PK, DECRYPT}, {}},
        {"agent gone while decrypting", Entry::Decrypt, served, {Failed(CallOutcome::Unreachable)},
         NTE_INTERNAL_ERROR, {PK, DECRYPT}, {}},
        {"out of memory while decrypting", Entry::Decrypt, served,
         {Failed(CallOutcome::OutOfMemory)}, NTE_NO_MEMORY, {PK, DECRYPT}, {}},
        {"exchange broken while decrypting", Entry::Decrypt, served, {Failed(CallOutcome::Broken)},
         NTE_INTERNAL_ERROR, {PK, DECRYPT}, {}},
        {"decryption refused", Entry::Decrypt, served, {Refused(ErrorCode::ProcessingFailed)},
         NTE_INTERNAL_ERROR, {PK, DECRYPT}, {}},
        // clang-format on
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent for each row, so RequestTypes holds only this row's requests.
        ScriptedAgent agent;
        agent.Script(PK, {c.publicKey});
        // OpenKey rows also script SIGN with an empty list; c.requests being just {PK} checks that
        // opening never asks for it.
        agent.Script(c.entry == Entry::Decrypt ? DECRYPT : SIGN, c.operation);
        NCRYPT_KEY_HANDLE key = 0;
        const SECURITY_STATUS opened = Open(agent, key);
        if (c.entry == Entry::OpenKey) {
            EXPECT_STATUS(opened, c.status);
            // The handle must be nonzero exactly when success is expected: a failed OpenKey must
            // not hand back a key.
            EXPECT_EQ(key != 0, c.status == ERROR_SUCCESS);
        } else {
            // An ASSERT returns from the whole test, so the first operation row whose open fails
            // ends the remaining rows too.
            ASSERT_STATUS(opened, ERROR_SUCCESS);
            // The 0xee filler makes leftover bytes visible if the entry reports more length than
            // it wrote.
            Bytes output(256, 0xee);
            DWORD length = 0;
            SECURITY_STATUS status = NTE_INTERNAL_ERROR;
            if (c.entry == Entry::SignHash) {
                Bytes hash(32, 0x33);
                // PKCS#1 padding info naming SHA256, to match the 32-byte hash.
                BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
                status = table_->SignHash(provider_, key, &padding, hash.data(), 32, output.data(),
                                          256, &length, NCRYPT_PAD_PKCS1_FLAG);
            } else {
                Bytes ciphertext(256, 0x44);
                // The ciphertext's content is not checked here: the plaintext comes from the
                // script, and a null padding info is passed along with the PKCS1 flag.
                status = table_->Decrypt(provider_, key, ciphertext.data(), 256, nullptr,
                                         output.data(), 256, &length, NCRYPT_PAD_PKCS1_FLAG);
            }
            EXPECT_STATUS(status, c.status);
            if (status == ERROR_SUCCESS) {
                // Trimming to the reported length lets the comparison catch a wrong length as well
                // as wrong bytes. For example, the 4-byte plaintext must leave length 4 out of the
                // 256-byte buffer.
                output.resize(length);
                EXPECT_EQ(output, c.output);
            }
        }
        // A provider that retried, skipped or reordered a request would change this list.
        EXPECT_EQ(agent.RequestTypes(), c.requests);
        // Only keys that were opened are freed, and freeing each one keeps handles from piling up
        // across the rows.
        if (key != 0) {
            EXPECT_STATUS(table_->FreeKey(provider_, key), ERROR_SUCCESS);
        }
    }
}

// Decodes what the agent received with the protocol's own decoders. It checks that the key name
// keeps its non-ASCII character and that the hash, ciphertext and caller flags arrive as given.
TEST_F(KspScriptedAgentTest, RequestsReadAsTheAgentReadsThem) {
    ScriptedAgent agent;
    agent.Script(MessageType::PublicKeyRequest, {Answered(PublicBlob())});
    // A nonempty one-byte plaintext is scripted because an empty one counts as a failed
    // decryption.
    agent.Script(MessageType::SignHashRequest, {Answered(Bytes(256, 1))});
    agent.Script(MessageType::DecryptRequest, {Answered(Bytes{1})});
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_STATUS(Open(agent, key), ERROR_SUCCESS);
    Bytes hash(48, 0x21), output(256);
    DWORD length = 0;
    // PSS padding with SHA384 and a 48-byte salt, matching the 48-byte hash.
    BCRYPT_PSS_PADDING_INFO pss{u"SHA384", 48};
    // output and length are reused by Decrypt below; only the recorded requests are checked, not
    // what either call returned.
    ASSERT_STATUS(table_->SignHash(provider_, key, &pss, hash.data(), 48, output.data(), 256,
                                   &length, NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG),
                  ERROR_SUCCESS);
    Bytes ciphertext(256, 0x44);
    ASSERT_STATUS(table_->Decrypt(provider_, key, ciphertext.data(), 256, nullptr, output.data(),
                                  256, &length, NCRYPT_PAD_OAEP_FLAG),
                  ERROR_SUCCESS);

    // The requests are in the order they were sent: the public key at open, then the signature,
    // then the decryption.
    const auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(protocol::DecodeKeyName(requests[0].payload), "clave-Ñ");
    const auto sign = protocol::DecodeSignHashRequest(requests[1].payload);
    EXPECT_EQ(ToBytes(sign.hash), hash);
    EXPECT_EQ(sign.keyName, "clave-Ñ");
    // The caller's flags travel unchanged.
    EXPECT_EQ(sign.flags, protocol::kPadPssFlag | protocol::kSilentFlag);
    const auto decrypt = protocol::DecodeDecryptRequest(requests[2].payload);
    EXPECT_EQ(ToBytes(decrypt.data), ciphertext);
    // The OAEP flag alone arrives here; the silent flag sent with the signature does not carry
    // over to the decryption.
    EXPECT_EQ(decrypt.flags, protocol::kPadOaepFlag);
    EXPECT_STATUS(table_->FreeKey(provider_, key), ERROR_SUCCESS);
}

// A key opened while first is installed keeps using first after the global exchange is switched to
// second.
TEST_F(KspScriptedAgentTest, AKeyKeepsTheAgentItWasOpenedWith) {
    ScriptedAgent first, second;
    first.Script(MessageType::PublicKeyRequest, {Answered(PublicBlob())});
    first.Script(MessageType::SignHashRequest, {Answered(Bytes(256, 7))});
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_STATUS(Open(first, key), ERROR_SUCCESS);
    // second has nothing scripted, and any request routed to it would show up in its Requests.
    zentrika::ksp::SetAgentExchange(second.Exchange());
    Bytes hash(32, 0x33), output(256);
    DWORD length = 0;
    BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
    EXPECT_STATUS(table_->SignHash(provider_, key, &padding, hash.data(), 32, output.data(), 256,
                                   &length, NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    // Two requests: the public key at open and the signature.
    EXPECT_EQ(first.Requests().size(), 2u);
    EXPECT_TRUE(second.Requests().empty());
    EXPECT_STATUS(table_->FreeKey(provider_, key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace zentrika::test::ksp
