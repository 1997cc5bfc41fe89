// The programs users sign with, against the real demo agent, which listed the module in the
// user's NSS database itself: NSS's certutil and tstclnt, OpenSSH (ssh-agent with the module,
// a login to an sshd of the test's own), and git commit signing over SSH. Each result is
// checked by something other than the program that made it: the TLS server's and the sshd's
// record of the key they accepted, git verify-commit against an allowed-signers file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/applications/ApplicationRig.h"

namespace zentrika::test::applications {
namespace {

// The agent, started as the desktop agent starts: it lists the module in ~/.pki/nssdb.
class SigningProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = MakeTempFolder("signing");
        pkcs11::AllowSlowAgent();
        agent_ = std::make_unique<pkcs11::DemoAgent>(
            simulator_, pkcs11::kDemoUser, std::vector<std::string>{},
            std::vector<std::string>{"--register-in-browsers"},
            e2e::Environment{{"ZENTRIKA_TEST_PKCS11_MODULE", module_}});
        const auto done = agent_->WaitForLine("NSS-DONE", kProgramTimeout);
        ASSERT_TRUE(done) << agent_->Stderr();
        ASSERT_EQ(*done, "NSS-DONE") << "no module to register: " << *done;
        certificates_ = LoadedCertificates(*agent_, work_);
        ASSERT_FALSE(certificates_.empty());
    }

    const Certificate& UserCertificate() const {
        for (const auto& certificate : certificates_)
            if (certificate.kind == "CompanyUser") return certificate;
        return certificates_.front();
    }

    // The certificate's key as an OpenSSH public key line, and its SHA256 fingerprint.
    std::string SshPublicKey(const Certificate& certificate) const {
        std::string line = RunProgram({"/usr/bin/ssh-keygen", "-i", "-m", "PKCS8", "-f",
                                certificate.publicKeyPem});
        return line.substr(0, line.find('\n'));
    }
    std::string SshFingerprint(const std::string& publicKeyLine) const {
        const fs::path file = work_ / "fingerprint.pub";
        WriteTestFile(file, publicKeyLine + "\n");
        std::istringstream fields(RunProgram({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", file}));
        std::string bits, fingerprint;
        fields >> bits >> fingerprint;
        return fingerprint;
    }

    // ssh-agent holding the token's keys (ssh-add -s), serving on a socket in the work folder.
    e2e::Environment StartSshAgent() {
        const fs::path socket = work_ / "ssh-agent.sock";
        sshAgent_ = ChildProcess::Start(
            {"/usr/bin/ssh-agent", "-D", "-a", socket.string(), "-P", module_});
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(socket); }, kProgramTimeout))
            << sshAgent_->Stderr();
        const e2e::Environment environment = {{"SSH_AUTH_SOCK", socket.string()}};
        // The PIN prompt reads standard input: the token needs none.
        auto add = ChildProcess::Start({"/usr/bin/ssh-add", "-s", module_}, environment);
        add->WriteStdin("\n");
        add->CloseStdin();
        EXPECT_EQ(add->Wait(kProgramTimeout), 0) << add->Stdout() << add->Stderr();
        return environment;
    }

    pkcs11::Simulator simulator_;
    const std::string module_ = ProgramsModule();
    std::unique_ptr<pkcs11::DemoAgent> agent_;
    fs::path work_;
    std::vector<Certificate> certificates_;
    std::unique_ptr<ChildProcess> sshAgent_;
};

TEST_F(SigningProgramsTest, NssToolsFindEveryCertificateWithItsKeyAndAuthenticateOverTls) {
    const std::string database = "sql:" + (fs::path(std::getenv("HOME")) / ".pki" / "nssdb").string();
    const std::string listing = RunProgram({"/usr/bin/certutil", "-L", "-h", "all", "-d", database});
    const std::string keys = RunProgram({"/usr/bin/certutil", "-K", "-h", "all", "-d", database});
    for (const auto& certificate : certificates_) {
        SCOPED_TRACE(certificate.commonName);
        // "u,u,u": NSS found the private key of the certificate on the token.
        const auto line = listing.find("Zentrika:" + certificate.commonName + " ");
        ASSERT_NE(line, std::string::npos) << listing;
        EXPECT_NE(listing.substr(line, listing.find('\n', line) - line).find("u,u,u"),
                  std::string::npos)
            << listing;
        // The key's line: its id (the certificate's SHA-1, as the token gives it) and its name.
        std::string id = certificate.thumbprint;
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto key = keys.find(id);
        ASSERT_NE(key, std::string::npos) << keys;
        EXPECT_NE(keys.substr(key, keys.find('\n', key) - key).find(certificate.commonName),
                  std::string::npos)
            << keys;
    }

    TlsServer server(work_, simulator_.CaCertificatePem());
    RunProgram({"/usr/bin/certutil", "-A", "-d", database, "-n", "test-tls-ca", "-t", "C,,", "-i",
         server.CaPem()});
    const Certificate& user = UserCertificate();
    auto client = ChildProcess::Start({"/usr/bin/tstclnt", "-h", "127.0.0.1", "-p", server.Port(),
                                       "-d", database, "-n", "Zentrika:" + user.commonName, "-V",
                                       "tls1.3:tls1.3"});
    client->WriteStdin("GET / HTTP/1.0\r\n\r\n");
    const auto subject = server.WaitForAuthenticatedClient(kProgramTimeout);
    ASSERT_TRUE(subject) << server.Record() << client->Stderr();
    EXPECT_NE(subject->find("CN = " + user.commonName), std::string::npos) << *subject;
}

TEST_F(SigningProgramsTest, SshLogsInWithTheTokensKeyThroughSshAgent) {
    if (::getuid() != 0)
        GTEST_SKIP() << "skipped: the test's sshd needs root (a mount namespace with its own /run)";
    const e2e::Environment withAgent = StartSshAgent();
    const Certificate& user = UserCertificate();
    const std::string publicKey = SshPublicKey(user);
    EXPECT_NE(RunProgram({"/usr/bin/ssh-add", "-L"}, withAgent).find(publicKey.substr(0, 200)),
              std::string::npos);

    // Only the user certificate's key may log in.
    WriteTestFile(work_ / "authorized_keys", publicKey + "\n");
    RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work_ / "host_key"});
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string port = std::to_string(ntohs(address.sin_port));
    WriteTestFile(work_ / "sshd_config",
              "ListenAddress 127.0.0.1:" + port + "\nHostKey " + (work_ / "host_key").string() +
                  "\nAuthorizedKeysFile " + (work_ / "authorized_keys").string() +
                  "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                  "PermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n"
                  "LogLevel VERBOSE\n");
    // sshd wants /run/sshd: it gets a /run of its own, in a mount namespace of its own.
    auto sshd = ChildProcess::Start(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && "
         "exec /usr/sbin/sshd -D -e -f \"$0\"",
         (work_ / "sshd_config").string()});
    ASSERT_TRUE(WaitUntil([&] {
        return sshd->Stderr().find("Server listening on 127.0.0.1 port " + port) !=
                   std::string::npos || !sshd->Running();
    }, kProgramTimeout));
    ASSERT_TRUE(sshd->Running()) << sshd->Stderr();

    const fs::path hostPublic = work_ / "host_key.pub";
    WriteTestFile(work_ / "known_hosts", "[127.0.0.1]:" + port + " " + ReadFile(hostPublic));
    const std::string login = ::getpwuid(::getuid())->pw_name;
    const std::string output =
        RunProgram({"/usr/bin/ssh", "-F", "/dev/null", "-p", port, "-o", "BatchMode=yes", "-o",
             "UserKnownHostsFile=" + (work_ / "known_hosts").string(), "-o",
             "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
             login + "@127.0.0.1", "echo", "signed-in-through-the-token"},
            withAgent);
    EXPECT_NE(output.find("signed-in-through-the-token"), std::string::npos) << output;
    // The server's record: the key it accepted is the user certificate's.
    const std::string accepted = "Accepted publickey for " + login + " from 127.0.0.1";
    ASSERT_TRUE(WaitUntil([&] { return sshd->Stderr().find(accepted) != std::string::npos; },
                          kProgramTimeout))
        << sshd->Stderr();
    const std::string record = sshd->Stderr();
    const auto at = record.find(accepted);
    EXPECT_NE(record.substr(at, record.find('\n', at) - at).find("RSA " + SshFingerprint(publicKey)),
              std::string::npos)
        << record;
}

TEST_F(SigningProgramsTest, GitSignsACommitWithTheTokensKeyThatVerifies) {
    const e2e::Environment withAgent = StartSshAgent();
    const Certificate& user = UserCertificate();
    const std::string publicKey = SshPublicKey(user);
    const fs::path repository = work_ / "repository";
    const std::string email = "ana.garcia@example.com";
    WriteTestFile(work_ / "allowed_signers", email + " " + publicKey + "\n");
    const std::string git = "/usr/bin/git";
    RunProgram({git, "init", "-q", repository});
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"user.name", "Ana Garcia"},
             {"user.email", email},
             {"gpg.format", "ssh"},
             {"user.signingkey", "key::" + publicKey},
             {"gpg.ssh.allowedSignersFile", (work_ / "allowed_signers").string()}}) {
        RunProgram({git, "-C", repository, "config", key, value});
    }
    WriteTestFile(repository / "contrato.txt", "Firmado con la clave del token\n");
    RunProgram({git, "-C", repository, "add", "contrato.txt"});
    RunProgram({git, "-C", repository, "commit", "-q", "-S", "-m", "Contrato firmado"}, withAgent);

    // Checked without the agent: only the allowed-signers file and the signature count.
    const std::string verified = RunProgram({git, "-C", repository, "verify-commit", "-v", "HEAD"});
    EXPECT_NE(verified.find("Good \"git\" signature for " + email + " with RSA key " +
                            SshFingerprint(publicKey)),
              std::string::npos)
        << verified;

    // A commit changed after signing does not verify.
    const std::string object = RunProgram({git, "-C", repository, "cat-file", "commit", "HEAD"});
    const auto message = object.find("Contrato firmado");
    ASSERT_NE(message, std::string::npos);
    WriteTestFile(work_ / "forged", object.substr(0, message) + "Contrato cambiado\n");
    const std::string forged = RunProgram({git, "-C", repository, "hash-object", "-w", "-t", "commit",
                                    (work_ / "forged").string()});
    const RunResult refused = RunToExit(
        {git, "-C", repository, "verify-commit", forged.substr(0, forged.find('\n'))}, {},
        kProgramTimeout);
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
}

}  // namespace
}  // namespace zentrika::test::applications
