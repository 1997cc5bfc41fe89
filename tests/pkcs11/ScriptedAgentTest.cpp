// The module's parts linked in, with a scripted agent in place of the pipe: every answer the agent
// can give (or fail to give) and the code each step of an operation makes of it, the requests
// as the agent's decoders read them, C_Finalize while a signature is with the agent, and the
// opt-in trace.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/Library.h"
#include "platform/Crypto.h"
#include "platform/certstore/CertificateStore.h"
#include "protocol/Messages.h"
#include "tests/pkcs11/LoadedModule.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/agent/ScriptedAgent.h"

namespace zentrika::test::pkcs11 {
namespace {

using protocol::CallOutcome;
using protocol::CallResult;
using protocol::MessageType;
using test::Answered;
using test::Failed;
using test::Refused;
using test::RefusedDamaged;
using test::ScriptedAgent;
using zentrika::pkcs11::SetAgentExchange;

// The container the store certificate is bound to in SetUp; every request the agent gets must
// carry this name.
constexpr char kKeyName[] = "clave-uno";

// Encodes the certificate's exponent and modulus as the agent's public-key answer; the module
// compares it with the certificate, so the blob of kCertDosPem gives CKR_KEY_HANDLE_INVALID.
Bytes PublicBlob(const char* pem) {
    const auto key = crypto::X509Certificate::FromPem(pem).PublicKey();
    return protocol::EncodeRsaPublicBlob(key.Exponent(), key.Modulus());
}

// Opens the current user's "My" store afresh on each call.
platform::CertificateStore Store() {
    return platform::CertificateStore::OpenCurrentUser("My");
}

// The linked module, with a scripted agent installed for every C_Initialize of the test.
class ScriptedAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empties the store first so the module sees only the certificate added below, which Start
        // relies on when it expects one key and one certificate.
        for (const auto& context : Store().Enumerate()) Store().Delete(context);
        auto context = platform::CertificateContext(crypto::X509Certificate::FromPem(kCertUnoPem));
        platform::KeyProviderInfo info;
        info.containerName = kKeyName;
        info.providerName = "Zentrika Key Storage Provider";
        info.keySpec = platform::kKeySpecSignature;
        // The provider info binds the certificate to kKeyName under the provider named here, with
        // a signature key spec.
        context.SetKeyProviderInfo(info);
        Store().AddReplaceExistingInheritProperties(context);

        CK_FUNCTION_LIST* functions = nullptr;
        // The function list of the linked module itself, not of a loaded library.
        ASSERT_EQ(C_GetFunctionList(&functions), CKR_OK);
        module_ = FunctionList(functions);
    }
    void TearDown() override {
        // The result is ignored, since several tests end already finalized.
        if (module_.get() != nullptr) module_->C_Finalize(nullptr);
        // Clears the exchange so no later test reaches this test's agent, which is gone by then.
        SetAgentExchange({});
    }

    // Initialises the module over `agent` and finds the key's objects.
    void Start(const ScriptedAgent& agent) {
        // The exchange is installed before C_Initialize, in the same order as in the trace test.
        SetAgentExchange(agent.Exchange());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        session_ = module_.Open();
        CK_ULONG privateKey = CKO_PRIVATE_KEY, certificate = CKO_CERTIFICATE;
        // Finding the objects sends no request to the agent: the cases below expect their request
        // lists to begin with the operation's own public-key request.
        const auto keys = module_.Find(session_, {Attr(CKA_CLASS, privateKey)});
        const auto certs = module_.Find(session_, {Attr(CKA_CLASS, certificate)});
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(certs.size(), 1u);
        privateKey_ = keys[0];
        certificate_ = certs[0];
    }

    FunctionList module_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate_ = CK_INVALID_HANDLE;
};

TEST_F(ScriptedAgentTest, EveryAgentOutcomeOfEveryStep) {
    const Bytes blob = PublicBlob(kCertUnoPem);
    // The blob followed by one extra byte must be rejected, not read up to the blob's end.
    Bytes trailing = blob;
    trailing.push_back(0);
    // 256 bytes, the key's size; one byte more is the "longer than the key" case.
    const Bytes signature(256, 0xa5);
    Bytes unpadded(255, 0x5a);  // a signature whose leading zero byte the agent dropped
    // The module left-pads a short answer, so 255 bytes come back as a zero followed by them, 256
    // in all.
    Bytes padded = unpadded;
    padded.insert(padded.begin(), 0);
    const Bytes plaintext = {'h', 'o', 'l', 'a'};

    const auto PK = MessageType::PublicKeyRequest;
    const auto SIGN = MessageType::SignHashRequest;
    const auto DECRYPT = MessageType::DecryptRequest;
    const CallResult served = Answered(blob);
    using protocol::ErrorCode;

    // Init steps are checked on their own; Sign and Decrypt first need their Init to succeed.
    enum class Step { SignInit, Sign, DecryptInit, Decrypt };
    // Each case scripts the agent's answers per request type, then names the return code and the
    // request types the agent must see, in order; e.g. "refused, key no longer served": key served
    // at SignInit, signing refused, a second public-key request refused as not loaded, so
    // CKR_KEY_HANDLE_INVALID instead of CKR_DEVICE_ERROR.
    const struct {
        const char* name;
        Step step;
        std::vector<CallResult> publicKeys;  // answers to the public-key requests, in order
        std::vector<CallResult> operation;   // answers to the sign or decrypt request
        CK_RV rv;
        std::vector<MessageType> requests;
        Bytes output;  // what the step hands back when it succeeds
    } cases[] = {
        // clang-format off
        // Starting an operation asks for the key's public part.
        {"served", Step::SignInit, {served}, {}, CKR_OK, {PK}, {}},
        {"no agent", Step::SignInit, {Failed(CallOutcome::Unreachable)}, {}, CKR_DEVICE_ERROR,
         {PK}, {}},
        {"no secret", Step::SignInit, {Failed(CallOutcome::SecretUnavailable)}, {},
         CKR_DEVICE_ERROR, {PK}, {}},
        {"out of memory", Step::SignInit, {Failed(CallOutcome::OutOfMemory)}, {},
         CKR_DEVICE_ERROR, {PK}, {}},
        {"broken exchange", Step::SignInit, {Failed(CallOutcome::Broken)}, {}, CKR_DEVICE_ERROR,
         {PK}, {}},
        {"certificate not loaded", Step::SignInit, {Refused(ErrorCode::CertificateNotLoaded)}, {},
         CKR_KEY_HANDLE_INVALID, {PK}, {}},
        {"processing failed", Step::SignInit, {Refused(ErrorCode::ProcessingFailed)}, {},
         CKR_KEY_HANDLE_INVALID, {PK}, {}},
        {"damaged error answer", Step::SignInit, {RefusedDamaged()}, {}, CKR_KEY_HANDLE_INVALID,
         {PK}, {}},
        {"blob with a trailing byte", Step::SignInit, {Answered(trailing)}, {}, CKR_DEVICE_ERROR,
         {PK}, {}},
        {"empty answer", Step::SignInit, {Answered({})}, {}, CKR_DEVICE_ERROR, {PK}, {}},
        {"another key under the name", Step::SignInit, {Answered(PublicBlob(kCertDosPem))}, {},
         CKR_KEY_HANDLE_INVALID, {PK}, {}},
        {"decryption, not loaded", Step::DecryptInit, {Refused(ErrorCode::CertificateNotLoaded)},
         {}, CKR_KEY_HANDLE_INVALID, {PK}, {}},
        {"decryption, no agent", Step::DecryptInit, {Failed(CallOutcome::Unreachable)}, {},
         CKR_DEVICE_ERROR, {PK}, {}},

        // Signing: a refusal is looked into with a public-key request.
        {"signature", Step::Sign, {served}, {Answered(signature)}, CKR_OK, {PK, SIGN}, signature},
        {"signature without its leading zero", Step::Sign, {served}, {Answered(unpadded)}, CKR_OK,
         {PK, SIGN}, padded},
        {"empty signature", Step::Sign, {served}, {Answered({})}, CKR_DEVICE_ERROR, {PK, SIGN},
         {}},
        {"signature longer than the key", Step::Sign, {served}, {Answered(Bytes(257, 1))},
         CKR_DEVICE_ERROR, {PK, SIGN}, {}},
        {"agent gone", Step::Sign, {served}, {Failed(CallOutcome::Unreachable)}, CKR_DEVICE_ERROR,
         {PK, SIGN}, {}},
        {"secret gone", Step::Sign, {served}, {Failed(CallOutcome::SecretUnavailable)},
         CKR_DEVICE_ERROR, {PK, SIGN}, {}},
        {"out of memory while signing", Step::Sign, {served}, {Failed(CallOutcome::OutOfMemory)},
         CKR_DEVICE_ERROR, {PK, SIGN}, {}},
        {"exchange broken", Step::Sign, {served}, {Failed(CallOutcome::Broken)}, CKR_DEVICE_ERROR,
         {PK, SIGN}, {}},
        {"certificate removed", Step::Sign, {served}, {Refused(ErrorCode::CertificateNotLoaded)},
         CKR_KEY_HANDLE_INVALID, {PK, SIGN}, {}},
        {"refused, key still served", Step::Sign, {served, served},
         {Refused(ErrorCode::ProcessingFailed)}, CKR_DEVICE_ERROR, {PK, SIGN, PK}, {}},
        {"refused, key no longer served", Step::Sign,
         {served, Refused(ErrorCode::CertificateNotLoaded)}, {Refused(ErrorCode::ProcessingFailed)},
         CKR_KEY_HANDLE_INVALID, {PK, SIGN, PK}, {}},
        {"refused, then no agent", Step::Sign, {served, Failed(CallOutcome::Unreachable)},
         {Refused(ErrorCode::UnknownMessageType)}, CKR_DEVICE_ERROR, {PK, SIGN, PK}, {}},
        {"refused with a damaged answer", Step::Sign, {served, served}, {RefusedDamaged()},
         CKR_DEVICE_ERROR, {PK, SIGN, PK}, {}},

        // Decrypting, the same way.
        {"plaintext", Step::Decrypt, {served}, {Answered(plaintext)}, CKR_OK, {PK, DECRYPT},
         plaintext},
        {"empty plaintext", Step::Decrypt, {served}, {Answered({})}, CKR_OK, {PK, DECRYPT}, {}},
        {"agent gone while decrypting", Step::Decrypt, {served}, {Failed(CallOutcome::Unreachable)},
         CKR_DEVICE_ERROR, {PK, DECRYPT}, {}},
        {"exchange broken while decrypting", Step::Decrypt, {served},
         {Failed(CallOutcome::Broken)}, CKR_DEVICE_ERROR, {PK, DECRYPT}, {}},
        {"certificate removed before decrypting", Step::Decrypt, {served},
         {Refused(ErrorCode::CertificateNotLoaded)}, CKR_KEY_HANDLE_INVALID, {PK, DECRYPT}, {}},
        {"decryption refused, key still served", Step::Decrypt, {served, served},
         {Refused(ErrorCode::ProcessingFailed)}, CKR_DEVICE_ERROR, {PK, DECRYPT, PK}, {}},
        {"decryption refused, key no longer served", Step::Decrypt,
         {served, Refused(ErrorCode::CertificateNotLoaded)}, {Refused(ErrorCode::ProcessingFailed)},
         CKR_KEY_HANDLE_INVALID, {PK, DECRYPT, PK}, {}},
        // clang-format on
    };

    // Every case gets a new agent and its own C_Initialize, so no answer or request carries over;
    // the C_Finalize at the end readies the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent;
        agent.Script(PK, c.publicKeys);
        const bool signs = c.step == Step::SignInit || c.step == Step::Sign;
        // The operation's answers go under SIGN or DECRYPT, whichever request the step makes.
        agent.Script(signs ? SIGN : DECRYPT, c.operation);
        Start(agent);

        // Signing hashes with SHA-256 in the module; decryption uses plain PKCS#1 v1.5.
        CK_MECHANISM mechanism = {signs ? CKM_SHA256_RSA_PKCS : CKM_RSA_PKCS, nullptr, 0};
        const bool init = c.step == Step::SignInit || c.step == Step::DecryptInit;
        const CK_RV started = signs ? module_->C_SignInit(session_, &mechanism, privateKey_)
                                    : module_->C_DecryptInit(session_, &mechanism, privateKey_);
        if (init) {
            EXPECT_EQ(started, c.rv);
        } else {
            ASSERT_EQ(started, CKR_OK);
            // Ten bytes to sign, which the module hashes; 256 bytes of ciphertext, the key's size.
            // The 300-byte buffer is larger than any scripted answer.
            Bytes input(signs ? 10 : 256, 0x33);
            Bytes output(300, 0xee);
            CK_ULONG length = output.size();
            const CK_RV rv = signs ? module_->C_Sign(session_, input.data(), input.size(),
                                                     output.data(), &length)
                                   : module_->C_Decrypt(session_, input.data(), input.size(),
                                                        output.data(), &length);
            EXPECT_EQ(rv, c.rv);
            // Only on success is the buffer cut to the returned length and compared.
            if (rv == CKR_OK) {
                output.resize(length);
                EXPECT_EQ(output, c.output);
            }
            // Whatever the outcome, the operation is over.
            EXPECT_EQ(signs ? module_->C_Sign(session_, input.data(), input.size(), output.data(),
                                              &length)
                            : module_->C_Decrypt(session_, input.data(), input.size(),
                                                 output.data(), &length),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
        // The request types the agent received, in order, including the second public-key request
        // after a refusal.
        EXPECT_EQ(agent.RequestTypes(), c.requests);
        ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ScriptedAgentTest, RequestsReadAsTheAgentReadsThem) {
    const Bytes blob = PublicBlob(kCertUnoPem);
    const Bytes data = {'m', 'e', 'n', 's', 'a', 'j', 'e'};
    Bytes ciphertext(256, 0x44);
    // A salt of 48 is the SHA-384 digest size.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    // OAEP over SHA-1 with no label.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // For signing, sent is the digest the module must compute from data; for decryption, the
    // ciphertext unchanged. flags is the padding flag the request must carry.
    const struct {
        const char* name;
        CK_MECHANISM mechanism;
        bool signs;
        Bytes sent;  // the hash or the ciphertext the agent must receive
        std::uint32_t flags;
    } cases[] = {
        {"PKCS#1 v1.5 over SHA-256",
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         true,
         crypto::Digest(crypto::HashAlgorithm::Sha256, data),
         protocol::kPadPkcs1Flag},
        {"PSS over SHA-384",
         {CKM_SHA384_RSA_PKCS_PSS, &pss, sizeof pss},
         true,
         crypto::Digest(crypto::HashAlgorithm::Sha384, data),
         protocol::kPadPssFlag},
        {"PKCS#1 v1.5 decryption",
         {CKM_RSA_PKCS, nullptr, 0},
         false,
         ciphertext,
         protocol::kPadPkcs1Flag},
        {"OAEP decryption",
         {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep},
         false,
         ciphertext,
         protocol::kPadOaepFlag},
    };
    // Copied, not referenced: C_SignInit and C_DecryptInit take a non-const CK_MECHANISM pointer.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent;
        agent.Script(MessageType::PublicKeyRequest, {Answered(blob)});
        agent.Script(c.signs ? MessageType::SignHashRequest : MessageType::DecryptRequest,
                     {Answered(Bytes(256, 1))});
        Start(agent);
        Bytes input = c.signs ? data : ciphertext;
        Bytes output(256);
        CK_ULONG length = output.size();
        if (c.signs) {
            ASSERT_EQ(module_->C_SignInit(session_, &c.mechanism, privateKey_), CKR_OK);
            ASSERT_EQ(module_->C_Sign(session_, input.data(), input.size(), output.data(), &length),
                      CKR_OK);
        } else {
            ASSERT_EQ(module_->C_DecryptInit(session_, &c.mechanism, privateKey_), CKR_OK);
            ASSERT_EQ(
                module_->C_Decrypt(session_, input.data(), input.size(), output.data(), &length),
                CKR_OK);
        }

        const auto requests = agent.Requests();
        // One public-key request from Init and one operation request, nothing more.
        ASSERT_EQ(requests.size(), 2u);
        // The first request's payload is the key name alone.
        EXPECT_EQ(protocol::DecodeKeyName(requests[0].payload), kKeyName);
        if (c.signs) {
            const auto request = protocol::DecodeSignHashRequest(requests[1].payload);
            // The agent receives the digest, not the seven-byte message.
            EXPECT_EQ(ToBytes(request.hash), c.sent);
            EXPECT_EQ(request.keyName, kKeyName);
            EXPECT_EQ(request.flags, c.flags);
        } else {
            const auto request = protocol::DecodeDecryptRequest(requests[1].payload);
            EXPECT_EQ(ToBytes(request.data), c.sent);
            EXPECT_EQ(request.keyName, kKeyName);
            EXPECT_EQ(request.flags, c.flags);
        }
        ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ScriptedAgentTest, FinalizeWhileASignatureIsWithTheAgent) {
    const Bytes signature(256, 0x77);
    // entered tells the main thread the sign request is with the agent; release holds the agent's
    // answer back until after C_Finalize.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedAgent agent;
    agent.Script(MessageType::PublicKeyRequest, {Answered(PublicBlob(kCertUnoPem))});
    // The shared_future is captured by value, so the handler waits on its own copy.
    agent.Script(MessageType::SignHashRequest, [&, released] {
        entered.set_value();
        released.wait();
        return Answered(signature);
    });
    Start(agent);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module_->C_SignInit(session_, &mechanism, privateKey_), CKR_OK);

    Bytes data = {'d', 'a', 't', 'o', 's'};
    Bytes output(256);
    CK_ULONG length = output.size();
    // Starts as an error so a C_Sign that never ran cannot pass.
    CK_RV signed_ = CKR_GENERAL_ERROR;
    std::thread signer([&] {
        signed_ = module_->C_Sign(session_, data.data(), data.size(), output.data(), &length);
    });
    // Waits until the agent holds the sign request, so C_Finalize lands in the middle of C_Sign.
    entered.get_future().wait();

    // The signature is with the agent: C_Finalize does not wait for it, and nothing is usable
    // after it.
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG asked = 0;
    // A null buffer asks only for the length, yet the call is refused as the library is not
    // initialised.
    EXPECT_EQ(module_->C_SignFinal(session_, nullptr, &asked), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Only now does the agent answer, after the library was finalized.
    release.set_value();
    signer.join();
    // The call under way finished with what it had.
    EXPECT_EQ(signed_, CKR_OK);
    EXPECT_EQ(output, signature);

    // A new library has none of the old sessions.
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    // The old handle is unknown to the new library; TearDown finalizes it.
    EXPECT_EQ(module_->C_SignFinal(session_, nullptr, &asked), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ScriptedAgentTest, TraceNamesEntriesLabelsAndResultsOnly) {
    // The trace is switched by this variable, set anew before each run's C_Initialize.
    ScopedEnvironment variable("ZENTRIKA_PKCS11_TRACE");
    const Bytes signature(256, 0xab);
    const Bytes data = {'s', 'e', 'c', 'r', 'e', 't', 'o'};
    // One run: a fresh agent, then the same calls each time (initialise, open a session, sign,
    // read the certificate's value, two failing calls, finalize) with stderr captured and
    // returned.
    const auto run = [&](const char* setting) {
        variable.Set(setting);
        ScriptedAgent agent;
        agent.Script(MessageType::PublicKeyRequest, {Answered(PublicBlob(kCertUnoPem))});
        agent.Script(MessageType::SignHashRequest, {Answered(signature)});
        SetAgentExchange(agent.Exchange());
        testing::internal::CaptureStderr();
        EXPECT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(module_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        // The handles of the catalogue are the same in every library of this test.
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(module_->C_SignInit(session, &mechanism, privateKey_), CKR_OK);
        Bytes input = data, output(256);
        CK_ULONG length = output.size();
        EXPECT_EQ(module_->C_Sign(session, input.data(), input.size(), output.data(), &length),
                  CKR_OK);
        // A null pValue asks only for the length of CKA_VALUE, so nothing is copied.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        EXPECT_EQ(module_->C_GetAttributeValue(session, certificate_, &value, 1), CKR_OK);
        // 4242 is no object's handle, so its trace line has no label.
        EXPECT_EQ(module_->C_SignInit(session, &mechanism, 4242), CKR_KEY_HANDLE_INVALID);
        // 77 is no user type PKCS#11 defines.
        EXPECT_EQ(module_->C_Login(session, 77, nullptr, 0), CKR_USER_TYPE_INVALID);
        EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
        return testing::internal::GetCapturedStderr();
    };

    // Objects found with the trace off, so that their handles are known.
    ScriptedAgent quiet;
    Start(quiet);
    ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);

    // With "0" nothing is written.
    EXPECT_EQ(run("0"), "");
    // With "1", one line per call: the function, the object's label in quotes when the call names
    // a known object, and the return code; no data, hash or signature bytes appear.
    EXPECT_EQ(run("1"),
              "zentrika-pkcs11: C_Initialize -> CKR_OK\n"
              "zentrika-pkcs11: C_OpenSession -> CKR_OK\n"
              "zentrika-pkcs11: C_SignInit \"Prueba Uno\" -> CKR_OK\n"
              "zentrika-pkcs11: C_Sign \"Prueba Uno\" -> CKR_OK\n"
              "zentrika-pkcs11: C_GetAttributeValue \"Prueba Uno\" -> CKR_OK\n"
              "zentrika-pkcs11: C_SignInit -> CKR_KEY_HANDLE_INVALID\n"
              "zentrika-pkcs11: C_Login -> CKR_USER_TYPE_INVALID\n"
              "zentrika-pkcs11: C_Finalize -> CKR_OK\n");
}

}  // namespace
}  // namespace zentrika::test::pkcs11
