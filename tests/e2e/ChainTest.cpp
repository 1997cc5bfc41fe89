// The road of one signature, end to end: the simulator as the certificate service, the agent's
// core in this process, and zentrika-keytool as a separate process that finds the certificate
// in the user's store, loads the registered provider and signs or decrypts through the pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/api/HttpConnectionPool.h"
#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "platform/Crypto.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/certstore/CertificateStore.h"
#include "protocol/BootstrapSecret.h"
#include "tests/support/E2eRig.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test::e2e {
namespace {

constexpr char kUser[] = "ana.garcia";

struct ToolRun {
    int exitCode;
    std::string out, err;
};

class ChainTest : public ::testing::Test {
protected:
    // The simulator of the test (plain HTTP unless a test says otherwise).
    virtual SimulatorOptions ServiceOptions() const { return {}; }

    void SetUp() override {
        simulator_ = std::make_unique<SimulatorRig>(ServiceOptions());
        companies_ = simulator_->CompaniesOf(kUser);
        ASSERT_EQ(companies_.size(), 2u);
        agent_ = std::make_unique<AgentRig>(*simulator_, kUser, companies_);
        agent_->StartServer();
        work_ = MakeTempFolder("chain");
    }
    void TearDown() override {
        agent_.reset();
        // The agent's kept connections go first: an idle one would hold the simulator's stop.
        agent::HttpConnectionPool::Shared().CloseIdle();
        simulator_.reset();
    }

    ToolRun Tool(const std::vector<std::string>& args, const Environment& environment = {}) {
        std::vector<std::string> argv = {ZENTRIKA_KEYTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = RunToExit(argv, environment, std::chrono::seconds(60));
        outputs_.push_back(result.out + result.err);
        return {result.exitCode, result.out, result.err};
    }

    std::string Path(const std::string& name) const { return (work_ / name).string(); }
    void Write(const std::string& name, ByteView data) const {
        platform::WriteFileAtomic(work_ / name, data, 0600);
    }
    Bytes Read(const std::string& name) const { return platform::ReadWholeFile(work_ / name); }

    crypto::X509Certificate CertificateOf(const LoadedCertificate& loaded) const {
        return crypto::X509Certificate::FromPem(
            simulator_->Certificate(loaded.record.Id)["CertificatePem"].get<std::string>());
    }

    // Signs through the key tool and verifies the signature against the certificate.
    void ExpectToolSigns(const LoadedCertificate& loaded, crypto::HashAlgorithm hash,
                         const std::string& hashName) {
        SCOPED_TRACE(loaded.record.Id + " " + hashName);
        const std::string message = "firmar " + loaded.record.Id + " " + hashName;
        Write("message.txt", AsBytes(message));
        const auto run = Tool({"sign", "--key-name", loaded.record.Id, "--in", Path("message.txt"),
                               "--hash", hashName, "--out", Path("signature.bin")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(CertificateOf(loaded).PublicKey().VerifyHash(
            crypto::Digest(hash, AsBytes(message)), Read("signature.bin"), hash,
            crypto::SignaturePadding::Pkcs1()));
    }

    // Encrypts to the certificate and decrypts through the key tool.
    void ExpectToolDecrypts(const LoadedCertificate& loaded, crypto::EncryptionPadding padding,
                            const std::string& paddingName) {
        SCOPED_TRACE(loaded.record.Id + " " + paddingName);
        const std::string plaintext = "descifrar " + loaded.record.Id + " " + paddingName;
        Write("cipher.bin", CertificateOf(loaded).PublicKey().Encrypt(AsBytes(plaintext), padding));
        const auto run =
            Tool({"decrypt", "--thumbprint", loaded.thumbprint, "--in", Path("cipher.bin"),
                  "--padding", paddingName, "--out", Path("plain.bin")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(Read("plain.bin"), ToBytes(AsBytes(plaintext)));
        EXPECT_EQ(run.out.find(plaintext), std::string::npos);
    }

    ToolRun SignWith(const std::string& keyName, const Environment& environment = {}) {
        return Tool({"sign", "--key-name", keyName, "--digest", std::string(64, '5'), "--out",
                     Path("signature.bin")},
                    environment);
    }

    static void ExpectProviderFailure(const ToolRun& run, const std::string& what) {
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_NE(run.err.find(what), std::string::npos) << run.err;
    }

    std::unique_ptr<SimulatorRig> simulator_;
    std::unique_ptr<AgentRig> agent_;
    std::vector<std::string> companies_;
    std::filesystem::path work_;
    std::vector<std::string> outputs_;
};

TEST_F(ChainTest, KeyToolSignsAndDecryptsWithCompanyAndUserCertificatesOfTwoCompanies) {
    const auto& loaded = agent_->Loaded();
    ASSERT_EQ(loaded.size(), 6u);

    // Every loaded certificate is in the store, bound to the provider, and listed.
    const auto list = Tool({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const auto& certificate : loaded) {
        EXPECT_NE(list.out.find(certificate.thumbprint + "\t" + certificate.record.Id +
                                "\tZentrika Key Storage Provider\t"),
                  std::string::npos)
            << certificate.record.Id;
    }

    // Each certificate signs and decrypts once; one of each kind goes through every hash and
    // padding (a company key needs the company's keys, a user key only the user's).
    for (const auto& certificate : loaded) {
        ExpectToolSigns(certificate, crypto::HashAlgorithm::Sha256, "sha256");
        ExpectToolDecrypts(certificate, crypto::EncryptionPadding::Pkcs1(), "pkcs1");
    }
    for (const auto* certificate :
         {&agent_->LoadedOfKind(agent::CertificateKind::Company, companies_[1]),
          &agent_->LoadedOfKind(agent::CertificateKind::CompanyUser, companies_[0])}) {
        ExpectToolSigns(*certificate, crypto::HashAlgorithm::Sha384, "sha384");
        ExpectToolSigns(*certificate, crypto::HashAlgorithm::Sha512, "sha512");
        ExpectToolDecrypts(*certificate,
                           crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1),
                           "oaep-sha1");
    }

    // A given digest, and the public key as the provider exports it.
    const auto& user = agent_->LoadedOfKind(agent::CertificateKind::CompanyUser, companies_[0]);
    const Bytes digest = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("resumen"));
    const auto byDigest = Tool({"sign", "--key-name", user.record.Id, "--digest",
                                crypto::HexUpper(digest), "--out", Path("digest.sig")});
    ASSERT_EQ(byDigest.exitCode, 0) << byDigest.err;
    EXPECT_TRUE(CertificateOf(user).PublicKey().VerifyHash(digest, Read("digest.sig"),
                                                           crypto::HashAlgorithm::Sha256,
                                                           crypto::SignaturePadding::Pkcs1()));
    const auto exported = Tool({"export-public", "--thumbprint", user.thumbprint});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(exported.out, CertificateOf(user).PublicKey().ToPem());
}

// The certificate service behind HTTPS, its demo authority trusted as ExtraTrustedCaFile makes
// it: key tool processes sign and decrypt, and the agent sends their key requests on the
// connection it keeps, without a new connection or TLS handshake.
class HttpsChainTest : public ChainTest {
protected:
    SimulatorOptions ServiceOptions() const override {
        SimulatorOptions options;
        options.tls = true;
        // Longer than any pause between two tool runs on a loaded machine.
        options.args = {"--keep-alive", "300"};
        return options;
    }
};

TEST_F(HttpsChainTest, KeyToolSignsAndDecryptsOnTheAgentsKeptHttpsConnection) {
    ASSERT_EQ(simulator_->BaseUrl().rfind("https://", 0), 0u);
    const auto& company = agent_->LoadedOfKind(agent::CertificateKind::Company, companies_[0]);
    const auto& user = agent_->LoadedOfKind(agent::CertificateKind::CompanyUser, companies_[0]);
    ExpectToolSigns(company, crypto::HashAlgorithm::Sha256, "sha256");
    const SimulatorConnections before = simulator_->Process().Connections();
    const long keyRequestsBefore =
        simulator_->Process().RequestsReceived("GET /v1/company-certificates/" +
                                               company.record.Id + "/key");

    ExpectToolSigns(company, crypto::HashAlgorithm::Sha384, "sha384");
    ExpectToolDecrypts(company, crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1),
                       "oaep-sha1");
    ExpectToolSigns(user, crypto::HashAlgorithm::Sha256, "sha256");
    ExpectToolDecrypts(user, crypto::EncryptionPadding::Pkcs1(), "pkcs1");

    EXPECT_EQ(simulator_->Process().RequestsReceived("GET /v1/company-certificates/" +
                                                     company.record.Id + "/key"),
              keyRequestsBefore + 2);
    const SimulatorConnections after = simulator_->Process().Connections();
    EXPECT_EQ(after.connections, before.connections);
    EXPECT_EQ(after.tlsFullHandshakes, before.tlsFullHandshakes);
}

TEST_F(ChainTest, AfterClearSessionAndRemovalByProviderTheToolFails) {
    const auto& certificate = agent_->Loaded().front();
    ASSERT_EQ(SignWith(certificate.record.Id).exitCode, 0);

    agent_->Context().ClearSession();
    // The binding is still in the store, but the agent no longer knows the key.
    ExpectProviderFailure(SignWith(certificate.record.Id),
                          "OpenKey failed: NTE_BAD_KEYSET (0x80090016)");

    EXPECT_EQ(agent::CertUtil::RemoveCertificatesByKspProvider(agent::kZentrikaKspProviderName),
              agent_->Loaded().size());
    for (const auto& entry : platform::CertificateStore::OpenCurrentUser("My").Enumerate()) {
        std::string provider;
        EXPECT_FALSE(agent::CertUtil::TryGetProviderName(entry, provider)) << entry.Thumbprint();
    }
    EXPECT_EQ(Tool({"list"}).out, "");
    EXPECT_EQ(SignWith(certificate.record.Id).exitCode, 3);
}

// ---- Failure drills

TEST_F(ChainTest, AgentStoppedTheToolFailsAtOnce) {
    agent_->StopServer();
    // Nothing listens, so the provider fails without waiting: with a pipe time-out of an hour
    // a wait would outlast the run's hang guard.
    const auto run = SignWith(agent_->Loaded().front().record.Id,
                              {{"ZENTRIKA_PIPE_TIMEOUT_MS", "3600000"}});
    ExpectProviderFailure(run, "OpenKey failed: NTE_BAD_KEYSET");

    agent_->StartServer();
    EXPECT_EQ(SignWith(agent_->Loaded().front().record.Id).exitCode, 0);
}

TEST_F(ChainTest, WrongMasterPasswordIsRefusedAndWithoutOneSigningFails) {
    auto& masterPassword = agent_->Context().MasterPasswordService();
    const std::string keyName = agent_->Loaded().front().record.Id;

    // A refused attempt leaves the held password in place.
    EXPECT_FALSE(masterPassword.TrySetFromPlainText("Maestra-Equivocada-1"));
    EXPECT_EQ(SignWith(keyName).exitCode, 0);

    masterPassword.Clear();
    EXPECT_FALSE(masterPassword.TrySetFromPlainText("Maestra-Equivocada-1"));
    EXPECT_FALSE(masterPassword.HasMasterPassword());
    ExpectProviderFailure(SignWith(keyName), "SignHash failed: NTE_INTERNAL_ERROR (0x8009002D)");

    ASSERT_TRUE(masterPassword.TrySetFromPlainText(
        simulator_->User(kUser)["MasterPassword"].get<std::string>()));
    EXPECT_EQ(SignWith(keyName).exitCode, 0);
}

TEST_F(ChainTest, CertificateWhoseKeyTheServiceNoLongerServesFailsToSign) {
    // The registry points one bound certificate at an id the service does not know (as after
    // the certificate was withdrawn on the service): the public part is served locally, the
    // key request fails.
    auto& registry = agent_->Context().CertService();
    std::vector<agent::CertificateWithPublicDto> records;
    for (const auto& loaded : agent_->Loaded()) records.push_back(loaded.record);
    agent::CertificateWithPublicDto retired = records.back();
    records.pop_back();
    agent::CertUtil::RemoveCertificatesByThumbprints(std::vector<std::string>{retired.Thumbprint});
    retired.Id = "retirado-" + retired.Id;
    agent::CertificateImporter::ImportFromPublicPart(retired);
    records.push_back(retired);
    registry.UpdateCertificates(records);

    ExpectProviderFailure(SignWith(retired.Id), "SignHash failed: NTE_INTERNAL_ERROR");
    Write("cipher.bin", CertificateOf(agent_->Loaded().back())
                            .PublicKey()
                            .Encrypt(AsBytes("x"), crypto::EncryptionPadding::Pkcs1()));
    ExpectProviderFailure(Tool({"decrypt", "--key-name", retired.Id, "--in", Path("cipher.bin"),
                                "--out", Path("plain.bin")}),
                          "Decrypt failed: NTE_INTERNAL_ERROR");
    EXPECT_FALSE(std::filesystem::exists(work_ / "plain.bin"));
    // The agent goes on serving the others.
    EXPECT_EQ(SignWith(records.front().Id).exitCode, 0);
}

TEST_F(ChainTest, BusyAgentServesASecondToolMeanwhile) {
    const std::string keyName = agent_->Loaded().front().record.Id;
    agent_->Gate().HoldNextCall();
    auto first =
        ChildProcess::Start({ZENTRIKA_KEYTOOL_PATH, "sign", "--key-name", keyName, "--digest",
                             std::string(64, '1'), "--out", Path("first.sig")});
    first->CloseStdin();
    ASSERT_TRUE(agent_->Gate().WaitUntilHeld(std::chrono::seconds(60))) << first->Stderr();

    // While the first tool's call is held inside the agent, a second tool is served.
    const auto second = SignWith(keyName);
    EXPECT_EQ(second.exitCode, 0);

    agent_->Gate().Release();
    EXPECT_EQ(first->Wait(std::chrono::seconds(60)), 0) << first->Stderr();
    EXPECT_TRUE(std::filesystem::exists(work_ / "first.sig"));
}

TEST_F(ChainTest, SecretFileReplacedWhileTheAgentRunsBreaksTheExchange) {
    const auto secretFile = platform::ZentrikaDataFolder() / protocol::kBootstrapSecretFileName;
    const SecureBytes original = platform::ReadWholeFile<SecureBytes>(secretFile);
    platform::WriteFileAtomic(secretFile, crypto::RandomBytes(32), 0600);

    ExpectProviderFailure(SignWith(agent_->Loaded().front().record.Id), "OpenKey failed:");

    // The agent keeps serving: with its secret back, the same call succeeds.
    platform::WriteFileAtomic(secretFile, original, 0600);
    EXPECT_EQ(SignWith(agent_->Loaded().front().record.Id).exitCode, 0);
}

// ---- Nothing secret leaves the agent

// Bytes of an INTEGER's value inside DER: the private parts of an RSA PKCS#8 key.
std::vector<Bytes> PrivateIntegers(ByteView der) {
    // PrivateKeyInfo ::= SEQUENCE { version, algorithm, OCTET STRING { RSAPrivateKey } }
    // RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }
    struct Reader {
        ByteView data;
        std::size_t at = 0;
        std::pair<std::uint8_t, ByteView> Next() {
            const std::uint8_t tag = data[at++];
            std::size_t length = data[at++];
            if (length & 0x80) {
                const std::size_t count = length & 0x7F;
                length = 0;
                for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[at++];
            }
            ByteView value = data.subspan(at, length);
            at += length;
            return {tag, value};
        }
    };
    Reader outer{Reader{der}.Next().second};
    outer.Next();  // version
    outer.Next();  // algorithm
    Reader rsa{Reader{outer.Next().second}.Next().second};
    std::vector<Bytes> integers;
    for (int i = 0; i < 9; ++i) integers.push_back(ToBytes(rsa.Next().second));
    // d, p, q, dp, dq, qinv (not the version, modulus or public exponent).
    return {integers.begin() + 3, integers.end()};
}

Bytes Utf16Le(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

bool Contains(const std::string& haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST_F(ChainTest, NothingSecretAppearsInAnyOutputOrFile) {
    const auto& user = simulator_->User(kUser);
    const auto& company = agent_->LoadedOfKind(agent::CertificateKind::Company, companies_[0]);
    const auto& own = agent_->LoadedOfKind(agent::CertificateKind::CompanyUser, companies_[0]);

    // What must not appear: the passwords (UTF-8 and UTF-16), the access token, and the
    // private parts of two keys, as raw bytes and as hexadecimal text (runs of 24 bytes).
    std::vector<std::pair<std::string, Bytes>> needles;
    for (const char* field : {"Password", "MasterPassword"}) {
        const std::string text = user[field].get<std::string>();
        needles.push_back({field, ToBytes(AsBytes(text))});
        needles.push_back({std::string(field) + " UTF-16", Utf16Le(text)});
    }
    needles.push_back(
        {"access token",
         ToBytes(AsBytes(agent_->Context().SessionService().CurrentToken()->AccessToken))});
    for (const auto* loaded : {&company, &own}) {
        const SecureBytes der = agent_->UnwrapPrivateKeyDer(loaded->record.Id);
        ASSERT_EQ(crypto::RsaPrivateKey::FromPkcs8Der(der).PublicKey().SubjectPublicKeyInfo(),
                  CertificateOf(*loaded).PublicKey().SubjectPublicKeyInfo());
        // The key as Base64 (alone or as PEM lines): 32 characters from a 64-character line
        // start that lies inside the private exponent.
        const std::string base64 = crypto::Base64Encode(der);
        const std::size_t exponentAt = der.size() / 3;  // well inside d for RSA-2048 PKCS#8
        const std::size_t lineStart = (exponentAt / 48 + 1) * 64;
        const std::string base64Needle = base64.substr(lineStart, 32);
        const Bytes exponent = PrivateIntegers(der).front();
        const Bytes covered = crypto::Base64Decode(base64Needle);
        ASSERT_NE(std::search(exponent.begin(), exponent.end(), covered.begin(), covered.end()),
                  exponent.end());
        needles.push_back({loaded->record.Id + " Base64", ToBytes(AsBytes(base64Needle))});
        int index = 0;
        for (const Bytes& integer : PrivateIntegers(der)) {
            const std::string name =
                loaded->record.Id + " private integer " + std::to_string(index++);
            const Bytes run(integer.begin() + 1, integer.begin() + 25);
            needles.push_back({name, run});
            needles.push_back({name + " hex", ToBytes(AsBytes(crypto::HexUpper(run)))});
            std::string lower = crypto::HexUpper(run);
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            needles.push_back({name + " hex", ToBytes(AsBytes(lower))});
        }
    }

    // A run with the agent in this process, then one with the demo agent program.
    for (const auto* loaded : {&company, &own}) {
        ExpectToolSigns(*loaded, crypto::HashAlgorithm::Sha256, "sha256");
        ExpectToolDecrypts(*loaded, crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1),
                           "oaep-sha1");
    }
    agent_->StopServer();
    auto demoAgent = ChildProcess::Start({ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator_->BaseUrl(),
                                          "--user", kUser, "--company", companies_[0]});
    demoAgent->WriteStdin(user["Password"].get<std::string>() + "\n" +
                          user["MasterPassword"].get<std::string>() + "\n");
    ASSERT_TRUE(demoAgent->WaitForLine("READY", std::chrono::seconds(120))) << demoAgent->Stderr();
    ExpectToolSigns(company, crypto::HashAlgorithm::Sha512, "sha512");
    ExpectToolDecrypts(own, crypto::EncryptionPadding::Pkcs1(), "pkcs1");
    demoAgent->CloseStdin();
    ASSERT_EQ(demoAgent->Wait(std::chrono::seconds(60)), 0) << demoAgent->Stderr();
    EXPECT_NE(demoAgent->Stdout().find("STOPPED removed=4"), std::string::npos);
    outputs_.push_back(demoAgent->Stdout() + demoAgent->Stderr());
    outputs_.push_back(simulator_->Process().ErrorOutput());

    std::vector<std::pair<std::string, std::string>> places;
    for (std::size_t i = 0; i < outputs_.size(); ++i)
        places.push_back({"output of process " + std::to_string(i), outputs_[i]});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TestRoot())) {
        if (!entry.is_regular_file()) continue;
        const Bytes content = platform::ReadWholeFile(entry.path());
        places.push_back({entry.path().string(), std::string(content.begin(), content.end())});
    }
    ASSERT_GT(places.size(), 10u);
    // The scan sees what the run wrote: the last decrypted text is in its output file.
    EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const auto& place) {
        return place.second.find("descifrar " + own.record.Id + " pkcs1") != std::string::npos;
    }));
    for (const auto& [where, content] : places) {
        for (const auto& [what, needle] : needles) {
            EXPECT_FALSE(Contains(content, needle)) << what << " found in " << where;
        }
    }
}

}  // namespace
}  // namespace zentrika::test::e2e
