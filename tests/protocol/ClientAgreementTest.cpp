// Both clients of the agent, the key storage provider and the PKCS#11 module, read its answers
// with the one codec: a hand-written agent answers the public-key request with each malformed
// answer in turn, and each client refuses it through its own C interface, with its own code;
// the same answer well formed opens the key in both.

#include <gtest/gtest.h>

#include <string>

#include "platform/Endian.h"
#include "platform/certstore/CertificateStore.h"
#include "protocol/Messages.h"
#include "tests/ksp/KspStatus.h"
#include "tests/pkcs11/LoadedModule.h"
#include "tests/support/agent/RawPipeAgent.h"
#include "tests/support/ksp/KspHarness.h"
#include "tests/support/server/TestPipeClient.h"

namespace zentrika::test {
namespace {

using ksp::Hex;

Bytes WellFormedBlob() {
    const auto key = SharedKeyMaterial().key.PublicKey();
    return protocol::EncodeRsaPublicBlob(key.Exponent(), key.Modulus());
}

Bytes WithField(Bytes blob, std::size_t offset, std::uint32_t value) {
    StoreU32LE(blob.data() + offset, value);
    return blob;
}

// A raw pipe agent that takes each request and answers it with `shape`.
ServeFunction Answering(AnswerShape shape) {
    return [shape](platform::PipeConnection& connection) {
        const auto request = AcceptRequest(connection);
        if (request) WriteAnswer(connection, request->keys, shape);
        WaitForClientToLeave(connection);
    };
}

class ClientAgreementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The module finds the key through the test certificate bound to the provider.
        auto store = platform::CertificateStore::OpenCurrentUser("My");
        for (const auto& context : store.Enumerate()) store.Delete(context);
        platform::CertificateContext context(
            crypto::X509Certificate::FromDer(SharedKeyMaterial().certificate));
        platform::KeyProviderInfo info;
        info.containerName = ksp::kKeyNameUtf8;
        info.providerName = "Zentrika Key Storage Provider";
        info.keySpec = platform::kKeySpecSignature;
        context.SetKeyProviderInfo(info);
        store.AddReplaceExistingInheritProperties(context);
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    }

    // OpenKey through the provider's table.
    SECURITY_STATUS ProviderOpens() { return ksp::OpenKey(provider_.get()).status; }

    // C_SignInit with the key's private-key object: the module asks the agent for the public
    // key it serves under the name.
    CK_RV ModuleOpens() {
        const CK_SESSION_HANDLE session = module_.Open();
        CK_ULONG privateKey = CKO_PRIVATE_KEY;
        const auto keys = module_.Find(session, {pkcs11::Attr(CKA_CLASS, privateKey)});
        if (keys.size() != 1) {
            ADD_FAILURE() << keys.size() << " private keys";
            return CKR_GENERAL_ERROR;
        }
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        const CK_RV rv = module_->C_SignInit(session, &mechanism, keys[0]);
        module_->C_CloseSession(session);
        return rv;
    }

    ksp::ProviderHandle provider_;
    pkcs11::LoadedModule module_;
};

TEST_F(ClientAgreementTest, BothClientsRefuseTheSameMalformedAnswers) {
    const Bytes blob = WellFormedBlob();
    struct Case {
        const char* what;
        AnswerShape shape;
        SECURITY_STATUS provider;  // OpenKey
        CK_RV module;              // C_SignInit
    };
    const Case cases[] = {
        // Blobs that the one decoder refuses.
        {"trailing byte", AnswerShape::Payload(Concat({blob, Bytes{0}})), NTE_INVALID_PARAMETER,
         CKR_DEVICE_ERROR},
        {"first prime count not zero", AnswerShape::Payload(WithField(blob, 16, 1)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"second prime count not zero", AnswerShape::Payload(WithField(blob, 20, 2)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"bit length of another byte count", AnswerShape::Payload(WithField(blob, 4, 2056)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"bit length short of the modulus", AnswerShape::Payload(WithField(blob, 4, 2047)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"private blob magic", AnswerShape::Payload(WithField(blob, 0, 0x32415352)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"no exponent", AnswerShape::Payload(WithField(blob, 8, 0)), NTE_INVALID_PARAMETER,
         CKR_DEVICE_ERROR},
        {"modulus beyond the end", AnswerShape::Payload(WithField(blob, 12, 300)),
         NTE_INVALID_PARAMETER, CKR_DEVICE_ERROR},
        {"shorter than the header", AnswerShape::Payload(Bytes(blob.begin(), blob.begin() + 23)),
         NTE_BAD_KEY, CKR_DEVICE_ERROR},
        {"empty payload", AnswerShape::Payload({}), NTE_BAD_KEY, CKR_DEVICE_ERROR},
        // Answers that do not open or parse: a broken exchange for both.
        {"MAC of 31 bytes", AnswerShape::Payload(blob).Mac(31), NTE_BAD_KEY, CKR_DEVICE_ERROR},
        {"flipped ciphertext bit", AnswerShape::Payload(blob).FlipBit(), NTE_BAD_KEY,
         CKR_DEVICE_ERROR},
        {"payload shorter than its length", AnswerShape::Payload(blob).LengthField(1000),
         NTE_BAD_KEY, CKR_DEVICE_ERROR},
        // The agent's refusal: no such key for either.
        {"error status", AnswerShape::Payload(blob).Status(0xFFFFFFFF), NTE_BAD_KEYSET,
         CKR_KEY_HANDLE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPipeAgent agent(Answering(c.shape));
        EXPECT_EQ(Hex(ProviderOpens()), Hex(c.provider));
        EXPECT_EQ(ModuleOpens(), c.module);
    }
    // The same answer well formed opens the key in both.
    RawPipeAgent agent(Answering(AnswerShape::Payload(blob)));
    EXPECT_EQ(Hex(ProviderOpens()), Hex(ERROR_SUCCESS));
    EXPECT_EQ(ModuleOpens(), static_cast<CK_RV>(CKR_OK));
}

}  // namespace
}  // namespace zentrika::test
