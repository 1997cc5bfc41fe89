// Signing and decrypting through the module with the real demo agent: every mechanism checked
// against the certificate's public key, the size rules of C_Sign and C_Decrypt, the refusals
// that need the agent's answer, and an agent that goes away mid-run and comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/pkcs11/DemoRig.h"
#include "tests/pkcs11/LoadedModule.h"

namespace zentrika::test::pkcs11 {
namespace {

using crypto::HashAlgorithm;

// Pairs the module's private-key handle with the public key parsed from the certificate object
// that has the same CKA_ID, so signatures can be verified outside the module.
struct KeyObjects {
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    crypto::RsaPublicKey publicKey;
};

// SetUp starts a demo agent for kDemoUser on the simulator and requires at least one certificate
// to be loaded. It then initializes the module and opens the session that every test uses.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        AllowSlowAgent();
        // agent_ is an optional so tests can destroy the agent and emplace a new one in the middle
        // of a test.
        agent_.emplace(simulator_, kDemoUser);
        // An empty Loaded list would leave FirstKey calling front() on an empty container.
        ASSERT_FALSE(agent_->Loaded().empty());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        session_ = module_.Open();
    }

    // Searches by class plus CKA_ID equal to the thumbprint's bytes. Anything other than exactly
    // one private key and one certificate throws, and gtest reports that as a failure. Otherwise
    // it reads the certificate's DER value and parses its public key.
    KeyObjects Key(const std::string& thumbprint) {
        CK_ULONG privateKey = CKO_PRIVATE_KEY, certificate = CKO_CERTIFICATE;
        Bytes id = crypto::FromHex(thumbprint);
        const auto keys = module_.Find(session_, {Attr(CKA_CLASS, privateKey), Attr(CKA_ID, id)});
        const auto certs = module_.Find(session_, {Attr(CKA_CLASS, certificate), Attr(CKA_ID, id)});
        if (keys.size() != 1 || certs.size() != 1) throw std::runtime_error("no key " + thumbprint);
        const Bytes der = module_.Attribute(session_, certs[0], CKA_VALUE);
        return {keys[0], crypto::X509Certificate::FromDer(der).PublicKey()};
    }
    KeyObjects FirstKey() { return Key(agent_->Loaded().front().thumbprint); }

    // Follows the two-call C_Sign pattern: first a null buffer to learn the length, then a buffer
    // of that size. It returns the first non-OK code, so a failed C_SignInit skips both sign
    // calls.
    CK_RV SignOnce(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data, Bytes& signature) {
        if (const CK_RV rv = module_->C_SignInit(session_, &mechanism, key); rv != CKR_OK) return rv;
        CK_ULONG length = 0;
        if (const CK_RV rv = module_->C_Sign(session_, const_cast<std::uint8_t*>(data.data()),
                                             data.size(), nullptr, &length);
            rv != CKR_OK)
            return rv;
        signature.resize(length);
        const CK_RV rv = module_->C_Sign(session_, const_cast<std::uint8_t*>(data.data()),
                                         data.size(), signature.data(), &length);
        // A failed second call leaves the signature empty, so callers never see a partial buffer.
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // Members are destroyed in reverse order: module_ first, then agent_, then simulator_.
    Simulator simulator_;
    std::optional<DemoAgent> agent_;
    LoadedModule module_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Prepends the prefix stored for the algorithm to the hash; at() throws std::out_of_range for any
// algorithm missing from the map.
Bytes DigestInfo(HashAlgorithm algorithm, const Bytes& hash) {
    static const std::map<HashAlgorithm, Bytes> prefixes = {
        {HashAlgorithm::Sha256, crypto::FromHex("3031300d060960864801650304020105000420")},
        {HashAlgorithm::Sha384, crypto::FromHex("3041300d060960864801650304020205000430")},
        {HashAlgorithm::Sha512, crypto::FromHex("3051300d060960864801650304020305000440")},
    };
    Bytes info = prefixes.at(algorithm);
    info.insert(info.end(), hash.begin(), hash.end());
    return info;
}

TEST_F(AgentTest, EveryMechanismSignsWhatTheCertificateVerifies) {
    const Bytes message(3000, 'z');
    // The salt length in each set of PSS parameters equals its hash length (32, 48, 64), the same
    // length SignaturePadding::Pss takes from DigestLength. These arrays are indexed in parallel
    // by i.
    CK_RSA_PKCS_PSS_PARAMS pss[] = {{CKM_SHA256, CKG_MGF1_SHA256, 32},
                                    {CKM_SHA384, CKG_MGF1_SHA384, 48},
                                    {CKM_SHA512, CKG_MGF1_SHA512, 64}};
    const HashAlgorithm hashes[] = {HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                                    HashAlgorithm::Sha512};
    const CK_MECHANISM_TYPE pkcs[] = {CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    const CK_MECHANISM_TYPE pssTypes[] = {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                                          CKM_SHA512_RSA_PKCS_PSS};
    // The user's own certificate (the programs test signs with every one).
    for (const auto& loaded : agent_->Loaded()) {
        // Only CompanyUser certificates are exercised; every other kind is skipped.
        if (loaded.kind != "CompanyUser") continue;
        SCOPED_TRACE(loaded.keyName);
        const KeyObjects key = Key(loaded.thumbprint);
        for (int i = 0; i < 3; ++i) {
            const HashAlgorithm hash = hashes[i];
            const Bytes digest = crypto::Digest(hash, message);
            const auto pkcs1 = crypto::SignaturePadding::Pkcs1();
            const auto pssPadding = crypto::SignaturePadding::Pss(crypto::DigestLength(hash));
            struct Case {
                const char* name;
                CK_MECHANISM mechanism;
                Bytes input;
                crypto::SignaturePadding padding;
            };
            // The mechanisms that hash take the whole message, CKM_RSA_PKCS takes a prebuilt
            // DigestInfo, and CKM_RSA_PKCS_PSS takes the bare digest. All four must still verify
            // against the same locally computed digest.
            const Case cases[] = {
                {"hash and PKCS#1", {pkcs[i], nullptr, 0}, message, pkcs1},
                {"DigestInfo and PKCS#1", {CKM_RSA_PKCS, nullptr, 0}, DigestInfo(hash, digest), pkcs1},
                {"hash and PSS", {pssTypes[i], &pss[i], sizeof pss[i]}, message, pssPadding},
                {"PSS of a hash", {CKM_RSA_PKCS_PSS, &pss[i], sizeof pss[i]}, digest, pssPadding},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(crypto::DigestLength(hash)));
                Bytes signature;
                ASSERT_EQ(SignOnce(c.mechanism, key.privateKey, c.input, signature), CKR_OK);
                // A 256-byte signature means the certificate keys are 2048-bit.
                EXPECT_EQ(signature.size(), 256u);
                EXPECT_TRUE(key.publicKey.VerifyHash(digest, signature, hash, c.padding));
            }
            // The same in parts.
            CK_MECHANISM multi = {pkcs[i], nullptr, 0};
            ASSERT_EQ(module_->C_SignInit(session_, &multi, key.privateKey), CKR_OK);
            // At 0, 1000 and 2000 this sends the 3000-byte message in three parts; the step relies
            // on the length being a multiple of 1000.
            for (std::size_t at = 0; at < message.size(); at += 1000)
                ASSERT_EQ(module_->C_SignUpdate(session_, const_cast<std::uint8_t*>(&message[at]),
                                                1000),
                          CKR_OK);
            Bytes signature(256);
            CK_ULONG length = signature.size();
            // length goes in as the buffer's capacity, 256, and comes back as the signature's
            // length.
            ASSERT_EQ(module_->C_SignFinal(session_, signature.data(), &length), CKR_OK);
            EXPECT_TRUE(key.publicKey.VerifyHash(digest, signature, hash, pkcs1));
        }
    }
}

TEST_F(AgentTest, SignatureSizeRulesAndBadInput) {
    const KeyObjects key = FirstKey();
    Bytes message = {'h', 'o', 'l', 'a'};
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module_->C_SignInit(session_, &mechanism, key.privateKey), CKR_OK);
    // A second C_SignInit while one is active is refused, and the first operation survives, as the
    // C_Sign calls below show.
    EXPECT_EQ(module_->C_SignInit(session_, &mechanism, key.privateKey), CKR_OPERATION_ACTIVE);
    CK_ULONG length = 0;
    // With a null buffer the call only reports the needed length, 256, and the operation stays
    // active.
    ASSERT_EQ(module_->C_Sign(session_, message.data(), message.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    Bytes small(16);
    length = small.size();
    ASSERT_EQ(module_->C_Sign(session_, message.data(), message.size(), small.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    // Still under way after both: the real call signs.
    Bytes signature(300);
    length = signature.size();
    // The buffer is 300 bytes, more than needed; length comes back as 256, so the resize trims the
    // 44 unused bytes.
    ASSERT_EQ(module_->C_Sign(session_, message.data(), message.size(), signature.data(), &length),
              CKR_OK);
    ASSERT_EQ(length, 256u);
    signature.resize(length);
    EXPECT_TRUE(key.publicKey.VerifyHash(crypto::Digest(HashAlgorithm::Sha256, message), signature,
                                         HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1()));
    // The successful C_Sign ended the operation, so signing again without a new C_SignInit is
    // refused.
    EXPECT_EQ(module_->C_Sign(session_, message.data(), message.size(), signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    // Forty hex zeros are 20 zero bytes appended to the prefix; the row named for it expects
    // CKR_DATA_INVALID.
    const Bytes sha1Info = crypto::FromHex("3021300906052b0e03021a05000414" + std::string(40, '0'));
    const struct {
        const char* name;
        CK_MECHANISM mechanism;
        Bytes input;
        CK_RV rv;
    } cases[] = {
        {"PKCS#1 of data that is no DigestInfo", {CKM_RSA_PKCS, nullptr, 0}, Bytes(32, 1),
         CKR_DATA_INVALID},
        {"PKCS#1 of a SHA-1 DigestInfo", {CKM_RSA_PKCS, nullptr, 0}, sha1Info, CKR_DATA_INVALID},
        {"PKCS#1 of more than the key holds", {CKM_RSA_PKCS, nullptr, 0}, Bytes(300, 1),
         CKR_DATA_LEN_RANGE},
        {"PSS of a hash of the wrong length", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, Bytes(20, 1),
         CKR_DATA_LEN_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // SignOnce returns whichever call failed first; only the code is compared.
        EXPECT_EQ(SignOnce(c.mechanism, key.privateKey, c.input, out), c.rv);
        // A failed C_Sign ends the operation.
        EXPECT_EQ(module_->C_SignFinal(session_, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(AgentTest, DecryptsBothPaddingsWithTheSizeRules) {
    const KeyObjects key = FirstKey();
    const std::string secret = "secreto de prueba";
    const Bytes plain(secret.begin(), secret.end());
    // SHA-1 with MGF1-SHA1 and no label data, matching the EncryptionPadding::Oaep(Sha1) used to
    // encrypt.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    const struct {
        const char* name;
        CK_MECHANISM mechanism;
        crypto::EncryptionPadding padding;
    } cases[] = {
        {"PKCS#1 v1.5", {CKM_RSA_PKCS, nullptr, 0}, crypto::EncryptionPadding::Pkcs1()},
        {"OAEP", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep},
         crypto::EncryptionPadding::Oaep(HashAlgorithm::Sha1)},
    };
    // Each row is copied because C_DecryptInit takes a non-const mechanism pointer and cases is
    // const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ciphertext = key.publicKey.Encrypt(plain, c.padding);
        ASSERT_EQ(module_->C_DecryptInit(session_, &c.mechanism, key.privateKey), CKR_OK);
        CK_ULONG length = 0;
        ASSERT_EQ(module_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), nullptr,
                                     &length),
                  CKR_OK);
        // Before the agent has answered, the reported length is only an upper bound, hence
        // EXPECT_GE rather than equality.
        EXPECT_GE(length, plain.size());
        Bytes small(4);
        length = small.size();
        ASSERT_EQ(module_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), small.data(),
                                     &length),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, plain.size());  // exact, now that the agent has answered
        Bytes out(length);
        ASSERT_EQ(module_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), out.data(),
                                     &length),
                  CKR_OK);
        EXPECT_EQ(out, plain);
        // The successful C_Decrypt ended the operation, so decrypting again without a new init is
        // refused.
        EXPECT_EQ(module_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), out.data(),
                                     &length),
                  CKR_OPERATION_NOT_INITIALIZED);
    }

    CK_MECHANISM pkcs1 = {CKM_RSA_PKCS, nullptr, 0};
    // 255 bytes is one short of the 256-byte modulus; 256 bytes of 0x42 have the right length but
    // are not a ciphertext of this key.
    Bytes shortCiphertext(255, 1), garbage(256, 0x42), out(256);
    CK_ULONG length = out.size();
    ASSERT_EQ(module_->C_DecryptInit(session_, &pkcs1, key.privateKey), CKR_OK);
    EXPECT_EQ(module_->C_Decrypt(session_, shortCiphertext.data(), shortCiphertext.size(),
                                 out.data(), &length),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    // Bytes that are no ciphertext of this key: the agent refuses, the key is still served.
    ASSERT_EQ(module_->C_DecryptInit(session_, &pkcs1, key.privateKey), CKR_OK);
    // The C_DecryptInit above succeeded, so the length error had already ended the earlier
    // operation, since an active one would make it fail with CKR_OPERATION_ACTIVE. The refusal
    // here maps to CKR_DEVICE_ERROR.
    EXPECT_EQ(module_->C_Decrypt(session_, garbage.data(), garbage.size(), out.data(), &length),
              CKR_DEVICE_ERROR);
    // The refused decryption also ended its operation.
    EXPECT_EQ(module_->C_DecryptUpdate(session_, garbage.data(), 1, out.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(AgentTest, AgentGoneMidRunThenBack) {
    const KeyObjects key = FirstKey();
    const Bytes message = {'u', 'n', 'o'};
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes signature;
    // A first signature succeeds, so the agent worked before the kill.
    ASSERT_EQ(SignOnce(mechanism, key.privateKey, message, signature), CKR_OK);

    // Started, then the agent dies: the signature fails, the host goes on.
    ASSERT_EQ(module_->C_SignInit(session_, &mechanism, key.privateKey), CKR_OK);
    // The agent is killed after C_SignInit, so it is the C_Sign call itself that meets the missing
    // agent.
    agent_->Kill();
    signature.assign(256, 0);
    CK_ULONG length = signature.size();
    EXPECT_EQ(module_->C_Sign(session_, const_cast<std::uint8_t*>(message.data()), message.size(),
                              signature.data(), &length),
              CKR_DEVICE_ERROR);
    // This new signing also fails with CKR_DEVICE_ERROR rather than CKR_OPERATION_ACTIVE, which
    // shows the failed C_Sign had ended its operation.
    EXPECT_EQ(SignOnce(mechanism, key.privateKey, message, signature), CKR_DEVICE_ERROR);

    // The agent is back (the same certificates again): the same handle works.
    agent_.reset();
    agent_.emplace(simulator_, kDemoUser);
    // The private-key handle obtained before the kill still works with the new agent.
    ASSERT_EQ(SignOnce(mechanism, key.privateKey, message, signature), CKR_OK);
    EXPECT_TRUE(key.publicKey.VerifyHash(crypto::Digest(HashAlgorithm::Sha256, message), signature,
                                         HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1()));
}

TEST_F(AgentTest, KeyTheAgentNoLongerServes) {
    // A user certificate of the first company, then an agent that serves only the second.
    const auto companies = simulator_.User(kDemoUser)["Companies"];
    ASSERT_GE(companies.size(), 2u);
    const KeyObjects key = FirstKey();
    agent_->Kill();
    agent_.reset();
    // The new agent is limited to the second company's id, so the key found earlier is no longer
    // served.
    agent_.emplace(simulator_, kDemoUser,
                   std::vector<std::string>{companies[1]["CompanyId"].get<std::string>()});
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The old handle is refused at init time instead of failing later at C_Sign.
    EXPECT_EQ(module_->C_SignInit(session_, &mechanism, key.privateKey), CKR_KEY_HANDLE_INVALID);
    // Its objects have left the store with it: the next search no longer has them.
    CK_ULONG privateKey = CKO_PRIVATE_KEY;
    const auto keys = module_.Find(session_, {Attr(CKA_CLASS, privateKey)});
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key.privateKey), 0);
    // The search returns exactly one private key per certificate the new agent loaded.
    EXPECT_EQ(keys.size(), agent_->Loaded().size());
    // The search did not bring the handle back; it stays invalid.
    EXPECT_EQ(module_->C_SignInit(session_, &mechanism, key.privateKey), CKR_KEY_HANDLE_INVALID);
}

}  // namespace
}  // namespace zentrika::test::pkcs11
