// The module driven by the programs of the system, as users run them, against the real demo
// agent: pkcs11-tool lists, signs and decrypts; gnutls-cli authenticates a TLS client with the
// keys through the p11-kit registration the install script writes; OpenSSL's PKCS#11 engine
// signs with a pkcs11: URL, and curl authenticates with it (TLS 1.3 and 1.2); ssh-keygen prints the public keys. openssl checks every result
// against the certificates.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Crypto.h"
#include "platform/certstore/CertificateFields.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/pkcs11/DemoRig.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test::pkcs11 {
namespace {

using e2e::RunResult;
using e2e::RunToExit;
namespace fs = std::filesystem;

// Each external program gets up to three minutes, so a slow agent or a handshake that waits on it
// fails only after that long; every ChildProcess wait in this file uses the same limit.
constexpr std::chrono::seconds kProgramTimeout{180};

// Binary mode keeps the text byte for byte, so the message signed and the plaintext compared later
// are exactly what was written.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127; in a hex thumbprint
// only the letters change.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The next search starts one past the last match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// "%AB%CD..." for a pkcs11: URL.
std::string UrlId(const std::string& thumbprint) {
    std::string id;
    // Each pair of hex digits becomes one percent-escaped byte, e.g. "AB12" gives "%AB%12"; an
    // odd-length input would leave a last escape of one digit.
    for (std::size_t i = 0; i < thumbprint.size(); i += 2) id += "%" + thumbprint.substr(i, 2);
    return id;
}

// One certificate the agent loaded, with the PEM files written for it; the thumbprint names those
// files and is also the id its objects carry in the module.
struct Certificate {
    std::string thumbprint;
    fs::path certificatePem;
    fs::path publicKeyPem;
    std::string commonName;
};

class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = MakeTempFolder("programs");
        AllowSlowAgent();
        // Each certificate the agent reports is found in the current user's "My" store by its
        // SHA-1 thumbprint, and its certificate and public key are written as PEM for openssl to
        // check against; certificates_ keeps the agent's order, which UserCertificate relies on.
        for (const auto& loaded : agent_.Loaded()) {
            const auto context = platform::CertificateStore::OpenCurrentUser("My").FindBySha1(
                crypto::FromHex(loaded.thumbprint));
            // A loaded certificate missing from the store stops the setup, naming its thumbprint.
            ASSERT_TRUE(context) << loaded.thumbprint;
            // A certificate with no subject common name gets an empty one, and the TLS checks then
            // look only for "CN=".
            Certificate certificate{loaded.thumbprint, work_ / (loaded.thumbprint + ".pem"),
                                    work_ / (loaded.thumbprint + ".pub.pem"),
                                    platform::SubjectCommonName(context->Certificate()).value_or("")};
            WriteFile(certificate.certificatePem, context->Certificate().ToPem());
            WriteFile(certificate.publicKeyPem, context->Certificate().PublicKey().ToPem());
            certificates_.push_back(certificate);
        }
        // With no certificates every loop below would pass without testing anything.
        ASSERT_FALSE(certificates_.empty());
        // Shared by the tests: the message is signed, the plaintext is encrypted and decrypted
        // back.
        WriteFile(work_ / "message.txt", "Mensaje firmado desde una aplicación cualquiera\n");
        WriteFile(work_ / "plain.txt", "secreto de prueba");
    }

    // Runs a program to its end; its output when it succeeded, a test failure otherwise.
    std::string Run(const std::vector<std::string>& argv, const e2e::Environment& environment = {}) {
        const RunResult run = RunToExit(argv, environment, kProgramTimeout);
        std::string line;
        for (const auto& a : argv) line += a + " ";
        // The failure is only recorded, so the test goes on; the message carries the command line
        // and both streams. Both streams are returned joined, so a search such as "Verified OK"
        // matches whichever stream the program wrote it to.
        EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
        return run.out + run.err;
    }

    const Certificate& UserCertificate() const {
        // Uses the same index in certificates_ because SetUp pushed them in the agent's order;
        // with no certificate of kind "CompanyUser", the first one.
        for (std::size_t i = 0; i < agent_.Loaded().size(); ++i)
            if (agent_.Loaded()[i].kind == "CompanyUser") return certificates_[i];
        return certificates_.front();
    }

    // Programs that read p11-kit's registration: p11-kit ignores the user's module files in a
    // process of root, so as root they run as another user of a user namespace of their own
    // (to the agent, which checks its peer, they are still the same user).
    std::vector<std::string> AsUser(std::vector<std::string> argv) const {
        // Not root: the command is returned unchanged.
        if (::getuid() != 0) return argv;
        // unshare maps the caller to user and group 1000 in a new user namespace before running
        // the program.
        std::vector<std::string> wrapped = {"/usr/bin/unshare", "--user", "--map-user=1000",
                                            "--map-group=1000"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    Simulator simulator_;
    DemoAgent agent_{simulator_, kDemoUser};
    fs::path work_;
    std::vector<Certificate> certificates_;
    const std::string module_ = ZENTRIKA_PKCS11_PROGRAMS_PATH;
};

TEST_F(ProgramsTest, PkcsToolListsSignsAndDecryptsEveryCertificate) {
    const std::string listing = Run({"/usr/bin/pkcs11-tool", "--module", module_, "--list-objects"});
    // One certificate, one private key and one public key object per loaded certificate.
    EXPECT_EQ(Occurrences(listing, "Certificate Object"), certificates_.size());
    EXPECT_EQ(Occurrences(listing, "Private Key Object"), certificates_.size());
    EXPECT_EQ(Occurrences(listing, "Public Key Object"), certificates_.size());

    const fs::path message = work_ / "message.txt", plain = work_ / "plain.txt";
    // Each pkcs11-tool mechanism is paired with the openssl digest that verifies it; for PSS the
    // salt length of 32 is the SHA-256 digest size, stated so openssl checks the same salt.
    const struct {
        const char* mechanism;
        const char* digest;
        std::vector<std::string> verifyOptions;
    } signatures[] = {
        {"SHA256-RSA-PKCS", "-sha256", {}},
        {"SHA384-RSA-PKCS", "-sha384", {}},
        {"SHA512-RSA-PKCS", "-sha512", {}},
        {"SHA256-RSA-PKCS-PSS", "-sha256",
         {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"}},
    };
    // For OAEP both sides name SHA-1 for the hash and for MGF1, or the padding would not match.
    const struct {
        const char* mechanism;
        std::vector<std::string> toolOptions;
        std::vector<std::string> encryptOptions;
    } decryptions[] = {
        {"RSA-PKCS", {}, {}},
        {"RSA-PKCS-OAEP",
         {"--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1"},
         {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"}},
    };
    for (const auto& certificate : certificates_) {
        SCOPED_TRACE(certificate.commonName);
        // The listing is searched for the thumbprint in lower-case hex, the form it prints ids in.
        const std::string id = Lower(certificate.thumbprint);
        EXPECT_EQ(Occurrences(listing, id), 3u) << "certificate, public and private key share the id";
        for (const auto& s : signatures) {
            SCOPED_TRACE(s.mechanism);
            // The name holds thumbprint and mechanism, so no run overwrites another's file.
            const fs::path signature = work_ / (certificate.thumbprint + s.mechanism + ".sig");
            Run({"/usr/bin/pkcs11-tool", "--module", module_, "--sign", "--mechanism", s.mechanism,
                 "--id", id, "--input-file", message, "--output-file", signature});
            // openssl checks the token's signature with the public key taken from the certificate,
            // not through the module.
            std::vector<std::string> verify = {"/usr/bin/openssl", "dgst", s.digest, "-verify",
                                               certificate.publicKeyPem, "-signature", signature};
            verify.insert(verify.end(), s.verifyOptions.begin(), s.verifyOptions.end());
            verify.push_back(message);
            EXPECT_NE(Run(verify).find("Verified OK"), std::string::npos);
        }
        for (const auto& d : decryptions) {
            SCOPED_TRACE(d.mechanism);
            const fs::path encrypted = work_ / (certificate.thumbprint + d.mechanism + ".enc");
            const fs::path decrypted = work_ / (certificate.thumbprint + d.mechanism + ".dec");
            // Encrypts with the certificate's public key outside the module; only the decryption
            // goes through the token, and the plaintext must come back byte for byte.
            std::vector<std::string> encrypt = {"/usr/bin/openssl", "pkeyutl", "-encrypt", "-certin",
                                                "-inkey", certificate.certificatePem, "-in", plain,
                                                "-out", encrypted};
            encrypt.insert(encrypt.end(), d.encryptOptions.begin(), d.encryptOptions.end());
            Run(encrypt);
            std::vector<std::string> decrypt = {"/usr/bin/pkcs11-tool", "--module", module_,
                                                "--decrypt", "--mechanism", d.mechanism, "--id", id,
                                                "--input-file", encrypted, "--output-file", decrypted};
            decrypt.insert(decrypt.end(), d.toolOptions.begin(), d.toolOptions.end());
            Run(decrypt);
            EXPECT_EQ(ReadFile(decrypted), ReadFile(plain));
        }
    }
}

TEST_F(ProgramsTest, TlsClientAuthenticationThroughP11Kit) {
    // The user's registration, written by the install script into this test's private HOME.
    Run({"/bin/bash", std::string(ZENTRIKA_SOURCE_DIR) + "/scripts/install-provider.sh",
         ZENTRIKA_KSP_PATH, module_});
    const fs::path ca = work_ / "ca.pem", serverKey = work_ / "server.key",
                   serverCertificate = work_ / "server.pem";
    // The server trusts only the simulator's CA, so the handshake completes only if the client
    // presents a certificate that CA issued.
    WriteFile(ca, simulator_.CaCertificatePem());
    // A self-signed key and certificate for localhost, with an unencrypted key (-nodes); the
    // client trusts this certificate directly and checks the name localhost against it.
    Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey,
         "-out", serverCertificate, "-subj", "/CN=localhost", "-days", "2"});
    const Certificate& certificate = UserCertificate();
    // No type here: ";type=cert" and ";type=private" are appended below to pick the certificate
    // and the key that share the id.
    const std::string url = "pkcs11:token=Zentrika;id=" + UrlId(certificate.thumbprint);

    // Each version gets its own server, since -naccept 1 makes it serve one connection and exit.
    for (const std::string version : {"1.3", "1.2"}) {
        SCOPED_TRACE("TLS " + version);
        const std::string dotless = version == "1.3" ? "1_3" : "1_2";
        // Port 0 lets the system pick a free port; -Verify 1 demands a client certificate,
        // -verify_return_error aborts the handshake when it does not verify, and -www answers with
        // a status page.
        auto server = ChildProcess::Start(
            {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", serverCertificate,
             "-key", serverKey, "-Verify", "1", "-verify_return_error", "-CAfile", ca,
             "-tls" + dotless, "-naccept", "1", "-www"});
        const auto accept = server->WaitForLine("ACCEPT ", kProgramTimeout);
        ASSERT_TRUE(accept) << server->Stderr();
        const std::string port = accept->substr(accept->rfind(':') + 1);

        // The priority string removes every version and adds back just the one under test.
        auto client = ChildProcess::Start(AsUser(
            {"/usr/bin/gnutls-cli", "--port", port, "127.0.0.1", "--x509cafile", serverCertificate,
             "--verify-hostname", "localhost", "--x509certfile", url + ";type=cert",
             "--x509keyfile", url + ";type=private",
             "--priority", "NORMAL:-VERS-ALL:+VERS-TLS" + version}));
        // A request for the status page; closing stdin ends the client's input.
        client->WriteStdin("GET / HTTP/1.0\r\n\r\n");
        client->CloseStdin();
        EXPECT_EQ(client->Wait(kProgramTimeout), 0) << client->Stdout() << client->Stderr();
        const std::string page = client->Stdout();
        EXPECT_NE(page.find("Handshake was completed"), std::string::npos) << client->Stderr();
        // The server's status page: the protocol and the client certificate it verified.
        EXPECT_NE(page.find("TLSv" + version), std::string::npos) << page;
        EXPECT_NE(page.find("CN=" + certificate.commonName), std::string::npos) << page;
        // Returns once the single connection is served.
        server->Wait(kProgramTimeout);
    }
}

TEST_F(ProgramsTest, OpensslEngineAndCurlSignWithAPkcs11Url) {
    // openssl version -e prints the engines folder in double quotes; the text between the first
    // two quotes is taken, its length being the closing quote's position less the opening one's
    // less one.
    const std::string engines = Run({"/usr/bin/openssl", "version", "-e"});
    const auto quote = engines.find('"');
    ASSERT_NE(quote, std::string::npos) << engines;
    const std::string engineFolder = engines.substr(quote + 1, engines.find('"', quote + 1) - quote - 1);
    const fs::path config = work_ / "openssl.cnf";
    // The engine alone: no limit on the signature algorithms. TLS 1.3 needs RSA-PSS, which the
    // engine asks of the token (CKM_RSA_PKCS_PSS); a list of PKCS#1 v1.5 algorithms only
    // (ClientSignatureAlgorithms = RSA+SHA256...) leaves a TLS 1.3 client no way to sign, and it
    // sends no certificate.
    WriteFile(config, "openssl_conf = init\n[init]\nengines = engines\n"
                      "[engines]\npkcs11 = pkcs11\n"
                      "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " + engineFolder +
                          "/pkcs11.so\nMODULE_PATH = " + module_ + "\ninit = 0\n");
    // Only the signing and curl runs load this configuration; the verifications run without the
    // engine.
    const e2e::Environment withEngine = {{"OPENSSL_CONF", config.string()}};
    const fs::path message = work_ / "message.txt", digest = work_ / "message.sha256";
    // The digest is computed once; pkeyutl signs these 32 bytes, and digest:sha256 tells both
    // signing and verification that they are a SHA-256 hash.
    Run({"/usr/bin/openssl", "dgst", "-sha256", "-binary", "-out", digest, message});
    for (const auto& certificate : certificates_) {
        SCOPED_TRACE(certificate.commonName);
        const fs::path signature = work_ / (certificate.thumbprint + ".engine.sig");
        // The key is named only by its URL; the engine reaches it through the module set in the
        // configuration.
        Run({"/usr/bin/openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign",
             "-inkey", "pkcs11:token=Zentrika;type=private;id=" + UrlId(certificate.thumbprint),
             "-pkeyopt", "digest:sha256", "-in", digest, "-out", signature},
            withEngine);
        // Checked with the certificate's public key, outside the engine.
        EXPECT_NE(Run({"/usr/bin/openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                       certificate.certificatePem, "-pkeyopt", "digest:sha256", "-in", digest,
                       "-sigfile", signature})
                      .find("Signature Verified Successfully"),
                  std::string::npos);
    }

    // curl presents the user's certificate with the key through the engine, over TLS 1.3
    // (an RSA-PSS signature) and TLS 1.2.
    const fs::path serverKey = work_ / "server.key", serverCertificate = work_ / "server.pem",
                   ca = work_ / "ca.pem";
    // The same server setup as the gnutls test, in this test's own folder.
    WriteFile(ca, simulator_.CaCertificatePem());
    Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey,
         "-out", serverCertificate, "-subj", "/CN=localhost", "-days", "2"});
    const Certificate& user = UserCertificate();
    const std::string url = "pkcs11:token=Zentrika;id=" + UrlId(user.thumbprint);
    for (const std::string version : {"1.3", "1.2"}) {
        SCOPED_TRACE("TLS " + version);
        auto server = ChildProcess::Start(
            {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", serverCertificate,
             "-key", serverKey, "-Verify", "1", "-verify_return_error", "-CAfile", ca,
             version == "1.3" ? "-tls1_3" : "-tls1_2", "-naccept", "1", "-www"});
        const auto accept = server->WaitForLine("ACCEPT ", kProgramTimeout);
        ASSERT_TRUE(accept) << server->Stderr();
        // curl checks the server against its self-signed certificate and the name localhost; both
        // the client key and certificate come from the engine through the pkcs11: URL.
        const std::string page =
            Run({"/usr/bin/curl", "--silent", "--show-error", "--cacert", serverCertificate,
                 "--engine", "pkcs11", "--key-type", "ENG", "--key", url + ";type=private",
                 "--cert-type", "ENG", "--cert", url + ";type=cert",
                 "https://localhost:" + accept->substr(accept->rfind(':') + 1) + "/"},
                withEngine);
        // The server's status page: the protocol and the client certificate it verified.
        EXPECT_NE(page.find("Protocol  : TLSv" + version), std::string::npos) << page;
        EXPECT_NE(page.find("CN=" + user.commonName), std::string::npos) << page;
        // Returns once the single connection is served.
        server->Wait(kProgramTimeout);
    }
}

TEST_F(ProgramsTest, SshKeygenPrintsEveryPublicKey) {
    // Keeps the base64 blob of every ssh-rsa line and drops the rest of the line, such as a
    // comment, so outputs compare by key alone.
    auto keys = [](const std::string& output) {
        std::set<std::string> found;
        std::istringstream lines(output);
        // The two reads take the type and blob; getline then discards the rest of that line.
        for (std::string type, blob, rest; lines >> type >> blob;) {
            std::getline(lines, rest);
            if (type == "ssh-rsa") found.insert(blob);
        }
        return found;
    };
    std::set<std::string> expected;
    for (const auto& certificate : certificates_) {
        // ssh-keygen -i -m PKCS8 turns each PEM public key into the OpenSSH form.
        const auto one = keys(Run({"/usr/bin/ssh-keygen", "-i", "-m", "PKCS8", "-f",
                                   certificate.publicKeyPem}));
        expected.insert(one.begin(), one.end());
    }
    // One distinct key per certificate; two equal keys would merge in the set.
    EXPECT_EQ(expected.size(), certificates_.size());
    // -D lists the keys the module exposes; compared as sets, their order does not matter.
    EXPECT_EQ(keys(Run({"/usr/bin/ssh-keygen", "-D", module_})), expected);
}

}  // namespace
}  // namespace zentrika::test::pkcs11
