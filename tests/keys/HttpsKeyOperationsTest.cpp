// Signatures and decryptions against the simulator serving HTTPS, its demo authority trusted
// through the ExtraTrustedCaFile setting: the key requests of consecutive operations share one
// kept connection, a new connection resumes the TLS session, and a server certificate the agent
// cannot verify is refused before anything is sent.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/api/HttpConnectionPool.h"
#include "agent/storage/ClientAppSettings.h"
#include "platform/FileUtil.h"
#include "tests/keys/KeysTestSupport.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::agent::test {
namespace {

using crypto::EncryptionPadding;
using crypto::HashAlgorithm;
using crypto::SignaturePadding;
using zentrika::test::SimulatorConnections;

// The session options the agent builds from a clientsettings.json with these members.
ZentrikaApiSessionOptions OptionsFromSettingsFile(const nlohmann::json& members) {
    const auto folder = zentrika::test::MakeTempFolder("settings");
    const auto file = folder / "clientsettings.json";
    platform::WriteFileAtomic(file, AsBytes(members.dump()), 0600);
    const ClientAppSettings settings = ClientAppSettings::Load(file, folder / "absent.json");
    ZentrikaApiSessionOptions options;
    options.http.caBundlePath = settings.ExtraTrustedCaFile;
    return options;
}

// A self-signed certificate authority of its own (PEM), which vouches for nothing the
// simulator presents.
std::filesystem::path WriteUnrelatedAuthority(const std::filesystem::path& folder) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test authority");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Otra autoridad"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ca, -1);
    X509_EXTENSION_free(ca);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign");
    const auto path = folder / "otra-autoridad.pem";
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!out || PEM_write_X509(out.get(), cert.get()) != 1) throw std::runtime_error("write");
    return path;
}

class HttpsKeyOperationsTest : public SimulatorBackedTest {
protected:
    void SetUp() override {
        zentrika::test::SimulatorOptions options;
        options.tls = true;
        // Long enough that a kept connection never times out between two operations of a
        // test on a loaded machine; idle connections are closed before the simulator stops.
        options.args = {"--keep-alive", "120"};
        simulator = zentrika::test::SimulatorProcess::Start(options);
        // The pool is the process's own: start and end every test without kept connections.
        HttpConnectionPool::Shared().CloseIdle();
    }
    void TearDown() override {
        context.reset();
        HttpConnectionPool::Shared().CloseIdle();
    }

    void UseSettings(const nlohmann::json& members) {
        context = std::make_unique<ClientRuntimeContext>(simulator->BaseUrl(), nullptr,
                                                         OptionsFromSettingsFile(members));
    }

    Bytes Sign(const std::string& keyName, const Bytes& hash) {
        return Context().SignService().SignHash(hash, keyName, SignaturePadding::Pkcs1());
    }
    Bytes Decrypt(const std::string& keyName, const Bytes& cipher) {
        const SecureBytes plain = Context().DecryptService().Decrypt(
            cipher, keyName, EncryptionPadding::Oaep(HashAlgorithm::Sha1));
        return Bytes(plain.begin(), plain.end());
    }
    long KeyRequests() const {
        return simulator->RequestsReceived("GET /v1/company-certificates/" +
                                           std::string(kAcmeSeal) + "/key") +
               simulator->RequestsReceived("GET /v1/company-user-certificates/" +
                                           std::string(kAnaUserCertificate) + "/key");
    }
};

TEST_F(HttpsKeyOperationsTest, OperationsShareOneKeptConnectionAndANewOneResumesTheSession) {
    ASSERT_EQ(simulator->BaseUrl().rfind("https://", 0), 0u);
    // Surrounding white space is trimmed, as for every text setting.
    UseSettings({{"DefaultApiBaseUrl", simulator->BaseUrl()},
                 {"ExtraTrustedCaFile", "  " + simulator->CaFile().string() + " "}});
    SignIn(kAna);
    LoadCertificatesOf(kAna);
    const Bytes hash = crypto::Digest(HashAlgorithm::Sha256, AsBytes("factura 2025-0042"));
    const Bytes message = ToBytes(AsBytes("secreto de empresa"));

    // The first operation may open what the sign-in did not leave open.
    EXPECT_TRUE(PublicKeyOf(kAcmeSeal).VerifyHash(hash, Sign(kAcmeSeal, hash),
                                                  HashAlgorithm::Sha256, SignaturePadding::Pkcs1()));
    const SimulatorConnections before = simulator->Connections();
    const long keyRequestsBefore = KeyRequests();
    ASSERT_GE(before.connections, 1);

    for (const char* keyName : {kAcmeSeal, kAnaUserCertificate}) {
        SCOPED_TRACE(keyName);
        const crypto::RsaPublicKey publicKey = PublicKeyOf(keyName);
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(publicKey.VerifyHash(hash, Sign(keyName, hash), HashAlgorithm::Sha256,
                                             SignaturePadding::Pkcs1()));
            const Bytes cipher =
                publicKey.Encrypt(message, EncryptionPadding::Oaep(HashAlgorithm::Sha1));
            EXPECT_EQ(Decrypt(keyName, cipher), message);
        }
    }
    // Eight operations, each with its key request over HTTPS, and not one new connection.
    EXPECT_EQ(KeyRequests(), keyRequestsBefore + 8);
    const SimulatorConnections after = simulator->Connections();
    EXPECT_EQ(after.connections, before.connections);
    EXPECT_EQ(after.tlsFullHandshakes, before.tlsFullHandshakes);
    EXPECT_EQ(after.tlsResumed, before.tlsResumed);

    // Without a kept connection the next operation connects again and resumes the TLS session
    // instead of negotiating a new one.
    HttpConnectionPool::Shared().CloseIdle();
    EXPECT_TRUE(PublicKeyOf(kAcmeSeal).VerifyHash(hash, Sign(kAcmeSeal, hash),
                                                  HashAlgorithm::Sha256, SignaturePadding::Pkcs1()));
    const SimulatorConnections reconnected = simulator->Connections();
    EXPECT_EQ(reconnected.connections, after.connections + 1);
    EXPECT_EQ(reconnected.tlsFullHandshakes, after.tlsFullHandshakes);
    EXPECT_EQ(reconnected.tlsResumed, after.tlsResumed + 1);
}

// Whatever the agent is told to trust, a server certificate it cannot verify ends the request
// before a byte of it is sent: no sign-in reaches the service, and no setting turns the check
// off.
TEST_F(HttpsKeyOperationsTest, AServerCertificateTheAgentCannotVerifyIsRefused) {
    const auto folder = zentrika::test::MakeTempFolder("authorities");
    struct Case {
        const char* name;
        std::string extraTrustedCaFile;
    };
    const Case cases[] = {
        {"the system's authorities only", ""},
        {"another authority", WriteUnrelatedAuthority(folder).string()},
        {"a file that is not there", (folder / "ninguna.pem").string()},
    };
    const auto& user = simulator->User(kAna);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json settings = {{"DefaultApiBaseUrl", simulator->BaseUrl()}};
        if (!c.extraTrustedCaFile.empty()) settings["ExtraTrustedCaFile"] = c.extraTrustedCaFile;
        UseSettings(settings);
        const Outcome outcome = OutcomeOf([&] {
            Context().SessionService().Login(user["UserName"], SecretString(user["Password"].get<std::string>()), false);
        });
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(ErrorKindName(outcome.kind), ErrorKindName(ErrorKind::HttpTransport));
        const std::string start = "The certificate of the server at " + simulator->BaseUrl() +
                                  "/v1/auth/token could not be verified, so nothing was sent to it";
        EXPECT_EQ(outcome.message.rfind(start, 0), 0u) << outcome.message;
        EXPECT_NE(outcome.message.find("ExtraTrustedCaFile"), std::string::npos);
        EXPECT_EQ(Context().SessionService().CurrentToken(), nullptr);
    }
    EXPECT_EQ(simulator->RequestsReceived("POST /v1/auth/token"), 0);
    EXPECT_EQ(simulator->Connections().connections, 0);
}

}  // namespace
}  // namespace zentrika::agent::test
