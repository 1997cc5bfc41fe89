// What the agent leaves in its memory. The demo agent runs against the simulator (through a
// recording relay, so the test learns the tokens the agent received), every certificate signs
// and decrypts through the provider, and then the agent's whole readable memory is searched for
// the private keys' primes, the passwords and the tokens.
//
// The agent makes itself non-dumpable at start, which closes /proc/<pid>/mem to every process
// without CAP_SYS_PTRACE, this test included when it does not run as root; CI runs it as root.
// Without the capability the scan is skipped and says why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Crypto.h"
#include "platform/TextCodec.h"
#include "tests/support/E2eRig.h"
#include "tests/support/MemoryScan.h"
#include "tools/keytool/ProviderLibrary.h"

namespace zentrika::test::e2e {
namespace {

constexpr char kUser[] = "ana.garcia";
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

// Forwards every request to the simulator and keeps the tokens that pass: bearer tokens of
// requests and the token members of answers.
class RecordingRelay {
public:
    explicit RecordingRelay(const std::string& simulatorUrl) : upstream_(simulatorUrl) {
        auto forward = [this](const httplib::Request& request, httplib::Response& response) {
            Forward(request, response);
        };
        server_.Get(".*", forward);
        server_.Post(".*", forward);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound already: a request that comes before the loop runs waits in the backlog.
    }
    ~RecordingRelay() {
        server_.stop();
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Tokens() const {
        std::lock_guard lock(mutex_);
        return {tokens_.begin(), tokens_.end()};
    }

private:
    void Forward(const httplib::Request& request, httplib::Response& response) {
        httplib::Headers headers;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization") {
                headers.emplace(name, value);
                Remember(value.substr(value.find(' ') + 1));
            }
        }
        std::string target = request.path;
        if (!request.params.empty()) target += "?" + httplib::detail::params_to_query_str(request.params);
        httplib::Result result =
            request.method == "GET"
                ? upstream_.Get(target, headers)
                : upstream_.Post(target, headers, request.body,
                                 request.get_header_value("Content-Type"));
        if (!result) {
            response.status = 502;
            return;
        }
        static const std::regex kToken(R"re("(AccessToken|RefreshToken)"\s*:\s*"([^"]+)")re",
                                       std::regex::icase);
        for (std::sregex_iterator it(result->body.begin(), result->body.end(), kToken), end;
             it != end; ++it) {
            Remember((*it)[2]);
        }
        response.status = result->status;
        response.set_content(result->body, result->get_header_value("Content-Type"));
    }
    void Remember(const std::string& token) {
        std::lock_guard lock(mutex_);
        tokens_.insert(token);
    }

    httplib::Client upstream_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<std::string> tokens_;
};

Bytes BigEndian(const BIGNUM* number) {
    Bytes out(BN_num_bytes(number));
    BN_bn2bin(number, out.data());
    return out;
}

// Both primes of a PKCS#8 key, each as it lies in memory in DER (big-endian) and as OpenSSL's
// big numbers keep it (little-endian words): a 32-byte stretch from the middle of each.
std::vector<MemorySecret> PrimesOf(const std::string& id, ByteView pkcs8) {
    const unsigned char* cursor = pkcs8.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(pkcs8.size()));
    EXPECT_NE(key, nullptr) << id;
    std::vector<MemorySecret> secrets;
    if (key == nullptr) return secrets;
    for (const char* factor : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        BIGNUM* prime = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, factor, &prime), 1);
        const Bytes big = BigEndian(prime);
        BN_clear_free(prime);
        const Bytes middle(big.begin() + 48, big.begin() + 80);
        secrets.push_back({id + " " + factor, middle});
        secrets.push_back({id + " " + factor + " (words)", Bytes(middle.rbegin(), middle.rend())});
    }
    EVP_PKEY_free(key);
    return secrets;
}

void AddText(std::vector<MemorySecret>& secrets, const std::string& what, const std::string& text) {
    AddSecretText(secrets, what, platform::Utf8ToUtf16(text), text);
}

class AgentMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator_ = std::make_unique<SimulatorRig>();
        const auto& user = simulator_->User(kUser);
        password_ = user["Password"].get<std::string>();
        masterPassword_ = user["MasterPassword"].get<std::string>();
        // The keys the agent will unwrap, through the agent's own steps in this process (and
        // gone from the store again before the demo agent starts).
        {
            AgentRig rig(*simulator_, kUser);
            for (const auto& loaded : rig.Loaded()) {
                const SecureBytes der = rig.UnwrapPrivateKeyDer(loaded.record.Id);
                for (auto& prime : PrimesOf(loaded.record.Id, der)) keys_.push_back(prime);
                ids_.push_back(loaded.record.Id);
            }
            rig.Close();
        }
        ASSERT_EQ(ids_.size(), 6u);
        relay_ = std::make_unique<RecordingRelay>(simulator_->BaseUrl());
        // The passwords go on standard input: the sanitizers' runtime keeps a copy of the
        // environment the process started with for its whole life, out of the program's reach
        // (the agent wipes the variables themselves).
        agent_ = ChildProcess::Start(
            {ZENTRIKA_DEMO_AGENT_PATH, "--api", relay_->Url() + "/", "--user", kUser});
        agent_->WriteStdin(password_ + "\n" + masterPassword_ + "\n");
        ASSERT_TRUE(agent_->WaitForLine("READY", std::chrono::seconds(180))) << agent_->Stderr();
    }
    void TearDown() override {
        if (agent_) {
            agent_->CloseStdin();
            agent_->Wait(std::chrono::seconds(60));
        }
        agent_.reset();
        relay_.reset();
        simulator_.reset();
    }

    // Signs with every hash length and decrypts with both paddings, with every certificate.
    void UseEveryKey() {
        auto library = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName);
        auto session = library->OpenProvider();
        for (const auto& id : ids_) {
            SCOPED_TRACE(id);
            const auto key = session->OpenKey(id);
            const auto publicKey =
                crypto::X509Certificate::FromPem(
                    simulator_->Certificate(id)["CertificatePem"].get<std::string>())
                    .PublicKey();
            for (auto hash : {crypto::HashAlgorithm::Sha256, crypto::HashAlgorithm::Sha384,
                              crypto::HashAlgorithm::Sha512}) {
                const Bytes digest = crypto::Digest(hash, AsBytes("firma " + id));
                EXPECT_TRUE(publicKey.VerifyHash(digest, key.SignHash(digest, hash), hash,
                                                 crypto::SignaturePadding::Pkcs1()));
            }
            for (auto padding : {crypto::EncryptionPadding::Pkcs1(),
                                 crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)}) {
                const Bytes message = ToBytes(AsBytes("descifrar " + id));
                const SecureBytes opened = key.Decrypt(publicKey.Encrypt(message, padding), padding);
                EXPECT_EQ(Bytes(opened.begin(), opened.end()), message);
            }
        }
    }

    std::unique_ptr<SimulatorRig> simulator_;
    std::unique_ptr<RecordingRelay> relay_;
    std::unique_ptr<ChildProcess> agent_;
    std::string password_, masterPassword_;
    std::vector<MemorySecret> keys_;
    std::vector<std::string> ids_;
};

TEST_F(AgentMemoryTest, NoKeyPasswordOrTokenIsLeftInTheAgentsMemory) {
    UseEveryKey();

    // While it serves: no key outlives its operation, the sign-in password is gone and the
    // master password is only kept sealed.
    std::vector<MemorySecret> serving = keys_;
    AddText(serving, "password", password_);
    AddText(serving, "master password", masterPassword_);
    const auto whileServing = ScanProcessMemory(agent_->Pid(), serving);
    if (!whileServing) {
        GTEST_SKIP() << "reading the non-dumpable agent's memory needs CAP_SYS_PTRACE (root): "
                     << std::strerror(errno);
    }
    EXPECT_TRUE(whileServing->empty()) << JoinLines(*whileServing);

    // Signed out: the tokens are gone too.
    agent_->WriteStdin("signout\n");
    ASSERT_TRUE(agent_->WaitForLine("SIGNED-OUT", std::chrono::seconds(60))) << agent_->Stderr();
    std::vector<MemorySecret> signedOut = serving;
    const auto tokens = relay_->Tokens();
    ASSERT_GE(tokens.size(), 2u);
    for (const auto& token : tokens) AddText(signedOut, "token " + token.substr(0, 6), token);
    const auto afterSignOut = ScanProcessMemory(agent_->Pid(), signedOut);
    ASSERT_TRUE(afterSignOut);
    EXPECT_TRUE(afterSignOut->empty()) << JoinLines(*afterSignOut);
}

}  // namespace
}  // namespace zentrika::test::e2e
