// Every wrapped key the simulator hands out must unwrap with the client's steps:
//   PBKDF2-HMAC-SHA256(master password) -> AES-256-GCM -> user key (PKCS#8 DER)
//   RSA-OAEP-SHA256(user key) -> company AES key -> AES-256-GCM -> company key (PKCS#8 DER)
//   RSA-OAEP-SHA256(company or user key) -> certificate AES key -> AES-256-GCM -> certificate key
// and the certificate key must be the key of the certificate it belongs to.

#include <gtest/gtest.h>

#include <set>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "tests/simulator/SimulatorTestSupport.h"

namespace zentrika::test {
namespace {

using crypto::EncryptionPadding;
using crypto::HashAlgorithm;
using crypto::RsaPrivateKey;
using crypto::RsaPublicKey;
using nlohmann::json;

constexpr std::size_t kTag = 16;

// AES-256-GCM payload laid out as ciphertext followed by its 16-byte tag, 12-byte nonce.
SecureBytes OpenGcm(ByteView key, ByteView nonce, ByteView payload) {
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(nonce.size(), 12u);
    if (payload.size() <= kTag) throw std::invalid_argument("payload too short");
    return crypto::AesGcmDecrypt(key, nonce, payload.first(payload.size() - kTag),
                                 payload.last(kTag));
}

SecureBytes OaepSha256(const RsaPrivateKey& key, ByteView ciphertext) {
    return key.Decrypt(ciphertext, EncryptionPadding::Oaep(HashAlgorithm::Sha256));
}

RsaPrivateKey UnwrapUserKey(const json& userKeys, const std::string& masterPasswordUtf8) {
    Bytes salt = DecodeBase64(userKeys["Salt"]);
    SecureBytes kek = crypto::Pbkdf2HmacSha256(AsBytes(masterPasswordUtf8), salt, 100000, 32);
    SecureBytes pkcs8 =
        OpenGcm(kek, DecodeBase64(userKeys["Iv"]), DecodeBase64(userKeys["EncryptedPrivateKey"]));
    return RsaPrivateKey::FromPkcs8Der(pkcs8);
}

RsaPrivateKey UnwrapCompanyKey(const json& companyKeys, const RsaPrivateKey& userKey) {
    SecureBytes aesKey = OaepSha256(userKey, DecodeBase64(companyKeys["EncryptedAesKey"]));
    SecureBytes pkcs8 = OpenGcm(aesKey, DecodeBase64(companyKeys["IV"]),
                                DecodeBase64(companyKeys["EncryptedPrivateKey"]));
    return RsaPrivateKey::FromPkcs8Der(pkcs8);
}

SecureBytes UnwrapCertificateKey(const json& certificateKey, const RsaPrivateKey& owner) {
    SecureBytes aesKey = OaepSha256(owner, DecodeBase64(certificateKey["RsaEncryptedKey"]));
    return OpenGcm(aesKey, DecodeBase64(certificateKey["Iv"]),
                   DecodeBase64(certificateKey["EncryptedPrivateKey"]));
}

// Imports the last unwrap step's plaintext as the stated format, and only as that.
RsaPrivateKey ImportCertificateKey(const SecureBytes& plaintext, const std::string& format) {
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    if (format == "pkcs8-der") return RsaPrivateKey::FromPkcs8Der(plaintext);
    if (format == "pkcs1-pem") {
        EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
        return RsaPrivateKey::FromPem(text);
    }
    EXPECT_EQ(format, "pkcs8-pem");
    EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    return RsaPrivateKey::FromPem(text);
}

// The private key belongs to the public key: same numbers, and it signs and decrypts for it.
void ExpectKeyPair(const RsaPrivateKey& key, const RsaPublicKey& expected) {
    EXPECT_EQ(key.PublicKey().Modulus(), expected.Modulus());
    EXPECT_EQ(key.PublicKey().Exponent(), expected.Exponent());
    EXPECT_EQ(key.Bits(), 2048);
    Bytes hash = crypto::Digest(HashAlgorithm::Sha256, AsBytes("firma de prueba"));
    Bytes signature = key.SignHash(hash, HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1());
    EXPECT_TRUE(expected.VerifyHash(hash, signature, HashAlgorithm::Sha256,
                                    crypto::SignaturePadding::Pkcs1()));
    Bytes secret = ToBytes(AsBytes("mensaje cifrado"));
    for (auto padding :
         {EncryptionPadding::Pkcs1(), EncryptionPadding::Oaep(HashAlgorithm::Sha1)}) {
        SecureBytes opened = key.Decrypt(expected.Encrypt(secret, padding), padding);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), secret);
    }
}

int Status(const httplib::Result& res) {
    return res ? res->status : -1;
}

json GetJson(httplib::Client& client, const std::string& path, const httplib::Headers& who) {
    auto res = client.Get(path, who);
    if (Status(res) != 200) throw std::runtime_error("GET " + path + " failed");
    return json::parse(res->body);
}

TEST(SimulatorKeyHierarchy, EveryCertificateKeyUnwrapsToTheKeyOfItsCertificate) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    auto ca =
        crypto::X509Certificate::FromPem(sim->description()["CaCertificatePem"].get<std::string>());
    std::set<std::string> unwrapped, formats;
    for (const auto& user : sim->description()["Users"]) {
        SCOPED_TRACE(user["UserName"].get<std::string>());
        auto who = Bearer(SignIn(*client, user["UserName"], user["Password"])["AccessToken"]);
        json userKeys = GetJson(*client, "/v1/auth/keys", who);
        EXPECT_EQ(DecodeBase64(userKeys["Salt"]).size(), 16u);
        RsaPrivateKey userKey = UnwrapUserKey(userKeys, user["MasterPassword"]);
        ExpectKeyPair(userKey, RsaPublicKey::FromPem(userKeys["PublicKey"].get<std::string>()));
        EXPECT_EQ(userKeys["PublicKey"], user["PublicKey"]);

        for (const auto& membership : user["Companies"]) {
            const std::string companyId = membership["CompanyId"];
            SCOPED_TRACE(companyId);
            json companyKeys = GetJson(*client, "/v1/auth/company-keys/" + companyId, who);
            RsaPrivateKey companyKey = UnwrapCompanyKey(companyKeys, userKey);
            ExpectKeyPair(companyKey,
                          RsaPublicKey::FromPem(companyKeys["PublicKey"].get<std::string>()));
            EXPECT_EQ(companyKeys["PublicKey"], sim->Company(companyId)["PublicKey"]);

            for (const auto& [collection, owner] :
                 {std::pair{std::string("/v1/company-certificates"), &companyKey},
                  std::pair{std::string("/v1/company-user-certificates"), &userKey}}) {
                json list = GetJson(*client, collection + "?companyId=" + companyId, who);
                for (const auto& item : list) {
                    const std::string id = item["Id"];
                    SCOPED_TRACE(id);
                    const json& described = sim->Certificate(id);
                    json key = GetJson(*client, collection + "/" + id + "/key", who);
                    SecureBytes plaintext = UnwrapCertificateKey(key, *owner);
                    RsaPrivateKey certificateKey =
                        ImportCertificateKey(plaintext, described["PrivateKeyFormat"]);
                    auto part = client->Get(collection + "/" + id + "/public-part", who);
                    ASSERT_EQ(Status(part), 200);
                    auto certificate =
                        described["PublicPartFormat"] == "pem"
                            ? crypto::X509Certificate::FromPem(part->body)
                            : crypto::X509Certificate::FromDer(DecodeBase64(part->body));
                    ExpectKeyPair(certificateKey, certificate.PublicKey());
                    EXPECT_EQ(certificate.Thumbprint(), item["Thumbprint"]);
                    EXPECT_EQ(certificate.Issuer(), ca.Subject());
                    EXPECT_NE(
                        certificate.Subject().find("CN=" + item["CommonName"].get<std::string>()),
                        std::string::npos);
                    unwrapped.insert(id);
                    formats.insert(described["PrivateKeyFormat"].get<std::string>());
                }
            }
        }
    }
    // Every certificate of the data set was reached by some user, in every key form.
    EXPECT_EQ(unwrapped.size(), sim->description()["Certificates"].size());
    EXPECT_EQ(formats, (std::set<std::string>{"pkcs8-der", "pkcs1-pem", "pkcs8-pem"}));
}

TEST(SimulatorKeyHierarchy, MasterPasswordIsDerivedFromItsUtf8Bytes) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    const json& bruno = sim->User("bruno.lopez");
    const std::string master = bruno["MasterPassword"];
    ASSERT_NE(master.find("ñ"), std::string::npos);
    auto who = Bearer(SignIn(*client, "bruno.lopez", bruno["Password"])["AccessToken"]);
    json userKeys = GetJson(*client, "/v1/auth/keys", who);

    std::string latin1 = master;
    latin1.replace(latin1.find("ñ"), 2, "\xF1");
    std::string ascii = master;
    ascii.replace(ascii.find("ñ"), 2, "n");
    for (const std::string& wrong : {latin1, ascii, bruno["Password"].get<std::string>()}) {
        try {
            UnwrapUserKey(userKeys, wrong);
            ADD_FAILURE() << "a wrong master password unwrapped the user key";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
        }
    }
    EXPECT_NO_THROW(UnwrapUserKey(userKeys, master));
}

TEST(SimulatorKeyHierarchy, CompanyKeyIsSealedOnceAndItsAesKeyWrappedForEachMember) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    const std::string norte = sim->description()["Companies"][1]["Id"];
    const json& ana = sim->User("ana.garcia");
    const json& bruno = sim->User("bruno.lopez");
    auto anaWho = Bearer(SignIn(*client, "ana.garcia", ana["Password"])["AccessToken"]);
    auto brunoWho = Bearer(SignIn(*client, "bruno.lopez", bruno["Password"])["AccessToken"]);
    json forAna = GetJson(*client, "/v1/auth/company-keys/" + norte, anaWho);
    json forBruno = GetJson(*client, "/v1/auth/company-keys/" + norte, brunoWho);
    EXPECT_EQ(forAna["EncryptedPrivateKey"], forBruno["EncryptedPrivateKey"]);
    EXPECT_EQ(forAna["IV"], forBruno["IV"]);
    EXPECT_NE(forAna["EncryptedAesKey"], forBruno["EncryptedAesKey"]);

    RsaPrivateKey brunoKey =
        UnwrapUserKey(GetJson(*client, "/v1/auth/keys", brunoWho), bruno["MasterPassword"]);
    RsaPrivateKey viaBruno = UnwrapCompanyKey(forBruno, brunoKey);
    EXPECT_EQ(viaBruno.PublicKey().Modulus(),
              RsaPublicKey::FromPem(forAna["PublicKey"].get<std::string>()).Modulus());
    // Bruno's key cannot open the copy wrapped for Ana.
    EXPECT_THROW(UnwrapCompanyKey(forAna, brunoKey), Error);
}

}  // namespace
}  // namespace zentrika::test
