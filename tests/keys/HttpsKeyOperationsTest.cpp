// Signatures and decryptions against the simulator serving HTTPS, its demo authority trusted
// through the ExtraTrustedCaFile setting: the key requests of consecutive operations share one
// kept connection, a new connection resumes the TLS session, and a server certificate the agent
// cannot verify is refused before anything is sent.

#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/api/HttpConnectionPool.h"
#include "agent/storage/ClientAppSettings.h"
#include "platform/FileUtil.h"
#include "tests/keys/KeysTestSupport.h"
#include "tests/support/TestCertificates.h"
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

// A self-signed certificate authority of the test certificates (PEM), which vouches for
// nothing the simulator presents.
std::filesystem::path WriteUnrelatedAuthority(const std::filesystem::path& folder) {
    const auto path = folder / "otra-autoridad.pem";
    platform::WriteFileAtomic(path, AsBytes(std::string_view(zentrika::test::kCertUnoPem)), 0600);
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
