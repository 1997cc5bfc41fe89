// The provider's pipe client seen through the table: greetings and answers it refuses, the
// time-out on a silent agent, the secret file, and calls from many threads at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "protocol/Messages.h"
#include "server/Server.h"
#include "tests/ksp/KspStatus.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/agent/RawPipeAgent.h"
#include "tests/support/ksp/KspHarness.h"

namespace zentrika::test::ksp {
namespace {

using namespace std::chrono_literals;

// The provider's bound on each pipe read or write, set for this test process before the first
// call (it is read once): short enough that the silent-agent case ends quickly, long enough for
// a loaded machine.
constexpr auto kPipeTimeout = 1500ms;
const bool kPipeTimeoutSet = [] {
    return ::setenv("ZENTRIKA_PIPE_TIMEOUT_MS", std::to_string(kPipeTimeout.count()).c_str(),
                    /*overwrite=*/0) == 0;
}();

const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() {
    return SharedProvider().Table();
}

// The public blob of the test key, as the agent sends it.
Bytes TestKeyBlob() {
    const auto key = SharedKeyMaterial().key.PublicKey();
    return protocol::EncodeRsaPublicBlob(key.Exponent(), key.Modulus());
}

// A raw pipe agent that checks the request and answers every client with `shape`.
ServeFunction Answering(AnswerShape shape, std::uint32_t serverNonceLength = 32) {
    return [shape, serverNonceLength](platform::PipeConnection& connection) {
        const auto request = AcceptRequest(connection, serverNonceLength);
        if (request) WriteAnswer(connection, request->keys, shape);
        WaitForClientToLeave(connection);
    };
}

class KspPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw pipe agent and the provider share a secret file, as the real ends do.
        std::filesystem::remove(SecretFilePath());
    }
    ProviderHandle provider_;
};

TEST_F(KspPipeTest, AGreetingThatIsRefusedEndsBeforeTheSecretIsRead) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint32_t nonceLength;
    };
    for (const Case& c : {Case{"version 2", 2, 32}, Case{"version 0", 0, 32},
                          Case{"empty nonce", 1, 0}, Case{"nonce of 33 bytes", 1, 33}}) {
        SCOPED_TRACE(c.what);
        RawPipeAgent agent([&](platform::PipeConnection& connection) {
            WriteGreeting(connection, c.version, c.nonceLength);
            WaitForClientToLeave(connection);
        });
        EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
        EXPECT_FALSE(std::filesystem::exists(SecretFilePath()));
    }
}

// The agent closes right after its greeting: the client's nonce, proof and request reach no
// one. That is a failure to reach the agent, not a broken exchange: no such keyset, and a
// signature fails as any unreachable agent makes it fail.
TEST_F(KspPipeTest, AnAgentThatHangsUpAfterItsGreetingIsNoKeyset) {
    OpenResult opened;
    {
        RawPipeAgent agent(Answering(AnswerShape::Payload(TestKeyBlob())));
        opened = OpenKey(provider_.get());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
    }
    std::atomic<int> served{0};
    RawPipeAgent agent([&](platform::PipeConnection& connection) {
        // Refuses everything before greeting, so the client's write fails whatever the timing.
        connection.StopReceiving();
        WriteGreeting(connection, 1, 32);
        ++served;
    });
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
    Bytes hash(32, 0x21);
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;
    EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                               signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
    // Both calls reached the agent: it greeted each of them.
    EXPECT_TRUE(WaitUntil([&] { return served.load() == 2; }, kWaitLimit));
}

TEST_F(KspPipeTest, AWellFormedAnswerOpensTheKey) {
    for (std::uint32_t nonceLength : {1u, 32u}) {
        SCOPED_TRACE(nonceLength);
        RawPipeAgent agent(Answering(AnswerShape::Payload(TestKeyBlob()), nonceLength));
        OpenResult opened = OpenKey(provider_.get());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
        DWORD size = 0;
        EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, nullptr, 0,
                                   nullptr, 0, &size, 0),
                      ERROR_SUCCESS);
        EXPECT_EQ(size, 256u);
    }
}

TEST_F(KspPipeTest, DamagedAnswersAreBrokenExchanges) {
    const Bytes blob = TestKeyBlob();
    Bytes shortPlaintext{0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        AnswerShape shape;
        SECURITY_STATUS expected;  // of OpenKey
    };
    const Case cases[] = {
        // Broken after the keys existed: success without a result, a bad key when opening.
        {"MAC of 31 bytes", AnswerShape::Payload(blob).Mac(31), NTE_BAD_KEY},
        {"MAC of 33 bytes", AnswerShape::Payload(blob).Mac(33), NTE_BAD_KEY},
        {"flipped ciphertext bit", AnswerShape::Payload(blob).FlipBit(), NTE_BAD_KEY},
        {"IV of 15 bytes", AnswerShape::Payload(blob).Iv(15), NTE_BAD_KEY},
        {"IV length 0", AnswerShape::Payload(blob).Iv(0), NTE_BAD_KEY},
        {"payload shorter than its length", AnswerShape::Payload(blob).LengthField(1000),
         NTE_BAD_KEY},
        {"plaintext under 8 bytes", AnswerShape::Plaintext(shortPlaintext), NTE_BAD_KEY},
        {"empty payload", AnswerShape::Payload({}), NTE_BAD_KEY},
        {"payload too short for a blob", AnswerShape::Payload(Bytes(23, 0)), NTE_BAD_KEY},
        // The agent's error answer is a failure: no such keyset.
        {"error status", AnswerShape::Payload(blob).Status(0xFFFFFFFF), NTE_BAD_KEYSET},
        {"other nonzero status", AnswerShape::Payload(blob).Status(1), NTE_BAD_KEYSET},
        // A blob that does not import.
        {"blob with another magic", AnswerShape::Payload(Bytes(blob.size(), 0x01)),
         NTE_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPipeAgent agent(Answering(c.shape));
        EXPECT_STATUS(OpenKey(provider_.get()).status, c.expected);
    }
}

TEST_F(KspPipeTest, SigningTurnsEveryBrokenOrEmptyAnswerIntoAnInternalError) {
    OpenResult opened;
    {
        RawPipeAgent agent(Answering(AnswerShape::Payload(TestKeyBlob())));
        opened = OpenKey(provider_.get());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
    }
    Bytes hash(32, 0x21);
    std::vector<std::uint8_t> signature(256);
    for (const AnswerShape& shape :
         {AnswerShape::Payload({}), AnswerShape::Payload(Bytes(256, 1)).Mac(31),
          AnswerShape::Payload(Bytes(256, 1)).Status(0xFFFFFFFF)}) {
        RawPipeAgent agent(Answering(shape));
        DWORD size = 77;
        EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                                   signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                      NTE_INTERNAL_ERROR);
        EXPECT_EQ(size, 77u);
    }
    // An answer that fits is copied whole.
    RawPipeAgent agent(Answering(AnswerShape::Payload(Bytes(200, 0x5C))));
    DWORD size = 0;
    EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                               signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(Bytes(signature.begin(), signature.begin() + 200), Bytes(200, 0x5C));
}

TEST_F(KspPipeTest, ASilentAgentIsGivenUpAfterTheTimeOut) {
    RawPipeAgent agent([](platform::PipeConnection& connection) {
        // Takes the whole request, then never answers.
        AcceptRequest(connection);
        WaitForClientToLeave(connection);
    });
    ASSERT_TRUE(kPipeTimeoutSet);
    const char* configured = std::getenv("ZENTRIKA_PIPE_TIMEOUT_MS");
    ASSERT_NE(configured, nullptr);
    const auto bound = std::chrono::milliseconds(std::stoll(configured));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEY);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, bound - 100ms);
    EXPECT_LT(elapsed, bound + 10s);
}

// An agent that runs as another user is not spoken to: the provider checks the peer's uid
// before it writes anything. Needs root, to run the impostor as "nobody".
TEST_F(KspPipeTest, AnAgentOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // A runtime folder that the other user may create its socket in.
    char pattern[] = "/tmp/zksp-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    ::chmod(folder.c_str(), 0777);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.string());
    const std::string socketPath = (folder / "ZentrikaPipe").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on. Exit 0: the client closed without sending a byte.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            ::_exit(11);
        }
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(12);
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) ::_exit(13);
        std::uint8_t greeting[40] = {1, 0, 0, 0, 32, 0, 0, 0};
        // The client may already be gone: no SIGPIPE, and no check of the result.
        [[maybe_unused]] ssize_t sent = ::send(client, greeting, sizeof greeting, MSG_NOSIGNAL);
        pollfd wait{client, POLLIN, 0};
        if (::poll(&wait, 1, 5000) <= 0) ::_exit(15);
        std::uint8_t byte = 0;
        const ssize_t received = ::recv(client, &byte, 1, 0);
        ::_exit(received == 0 || (received < 0 && errno == ECONNRESET) ? 0 : 16);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(SecretFilePath()));
    std::filesystem::remove_all(folder);
}

// ---- The secret file, against the real agent ----

class KspSecretTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove(SecretFilePath()); }
    Agent agent_;
    ProviderHandle provider_;
};

TEST_F(KspSecretTest, SecretReplacedWhileTheAgentRunsFailsUntilItRestarts) {
    for (const char* change : {"deleted", "emptied"}) {
        SCOPED_TRACE(change);
        agent_.Start();
        OpenResult opened = OpenKey(provider_.get());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
        const Bytes before = platform::ReadWholeFile(SecretFilePath());

        if (std::string(change) == "deleted") {
            std::filesystem::remove(SecretFilePath());
        } else {
            std::filesystem::resize_file(SecretFilePath(), 0);
        }
        // The provider writes a new secret, the agent rejects the proof: success without a
        // result, which each entry turns into its own failure.
        EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEY);
        agent_.WaitUntilListening();
        const Bytes after = platform::ReadWholeFile(SecretFilePath());
        EXPECT_NE(after, before);
        struct stat st {};
        ASSERT_EQ(::stat(SecretFilePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string description;
        EXPECT_EQ(platform::UnprotectData(after, {}, &description).size(), 32u);
        EXPECT_EQ(description, "ZentrikaPipe");

        Bytes hash(32, 0x01);
        std::vector<std::uint8_t> signature(256);
        DWORD size = 0;
        EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                                   signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                      NTE_INTERNAL_ERROR);
        EXPECT_TRUE(agent_.sign.Calls().empty());

        // A restarted agent reads the new file and both ends agree again.
        agent_.Start();
        EXPECT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
        agent_.Stop();
    }
}

TEST_F(KspSecretTest, RawSecretFilesAreTakenAsTheyAre) {
    std::filesystem::create_directories(SecretFilePath().parent_path());
    // 32 bytes that are not a protection blob: both ends use them as the secret.
    platform::WriteFileAtomic(SecretFilePath(), crypto::RandomBytes(32), 0600);
    agent_.Start();
    EXPECT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
    agent_.Stop();

    // 16 raw bytes: not a secret at either end. The agent replaces the file with a fresh
    // secret, which the provider then reads.
    platform::WriteFileAtomic(SecretFilePath(), crypto::RandomBytes(16), 0600);
    agent_.Start();
    EXPECT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
    // Protected, but of the wrong length, written while the agent runs: the provider refuses
    // it and never overwrites it.
    const Bytes wrongLength = platform::ProtectData(crypto::RandomBytes(31));
    platform::WriteFileAtomic(SecretFilePath(), wrongLength, 0600);
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
    EXPECT_EQ(platform::ReadWholeFile(SecretFilePath()), wrongLength);
    // 79 random bytes: neither a protection blob nor a raw secret, refused alike.
    const SecureBytes random = crypto::RandomBytes(79);
    platform::WriteFileAtomic(SecretFilePath(), random, 0600);
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
    EXPECT_EQ(platform::ReadWholeFile<SecureBytes>(SecretFilePath()), random);
    // Another 32 raw bytes: a secret, but not the agent's, whose proof it rejects.
    platform::WriteFileAtomic(SecretFilePath(), crypto::RandomBytes(32), 0600);
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEY);
}

TEST_F(KspSecretTest, ADamagedProtectionKeyIsReportedOnceAndBothEndsUseANewSecret) {
    const auto keyPath = platform::ConfigFolder() / "zentrika" / "protection.key";
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"truncated", [&] { std::filesystem::resize_file(keyPath, 7); }},
        {"a FIFO",
         [&] {
             std::filesystem::remove(keyPath);
             ASSERT_EQ(::mkfifo(keyPath.c_str(), 0600), 0);
         }},
    };
    std::size_t reportsBefore = 0;
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // A sound key and secret, as an earlier run of the agent leaves them.
        agent_.Start();
        ASSERT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
        agent_.Stop();
        const Bytes oldSecret = platform::ReadWholeFile(SecretFilePath());
        damage.apply();

        agent_.Start();
        // Served: the provider reads the new secret under the new key.
        EXPECT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
        EXPECT_NE(platform::ReadWholeFile(SecretFilePath()), oldSecret);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(keyPath)));
        // Reported before the first client was accepted, exactly once.
        auto reports = agent_.Reports();
        ASSERT_EQ(reports.size(), reportsBefore + 1);
        EXPECT_EQ(reports.back().Context, "ServerLoop");
        EXPECT_EQ(reports.back().Message,
                  "The data protection key was damaged: a new key and a new pipe secret were "
                  "made");
        // The next start of the agent finds everything sound: nothing more to say.
        agent_.Start();
        EXPECT_STATUS(OpenKey(provider_.get()).status, ERROR_SUCCESS);
        EXPECT_EQ(agent_.Reports().size(), reportsBefore + 1);
        reportsBefore = agent_.Reports().size();
        agent_.Stop();
    }
}

TEST_F(KspSecretTest, UnusableDataFoldersFailTheSecretLoad) {
    agent_.Start();
    OpenResult opened = OpenKey(provider_.get());
    ASSERT_STATUS(opened.status, ERROR_SUCCESS);
    Bytes hash(32, 0x01);
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;

    const std::string base = MakeTempFolder("local").string();
    struct Case {
        const char* what;
        std::string value;
    };
    const Case cases[] = {
        {"value of 260 characters", "/" + std::string(259, 'a')},
        {"file path over 259 characters", base + "/" + std::string(240 - base.size(), 'b')},
        {"parent folder missing", base + "/missing/deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment local("LOCALAPPDATA", c.value);
        EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
        agent_.WaitUntilListening();
        EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                                   signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                      NTE_INTERNAL_ERROR);
        agent_.WaitUntilListening();
    }
    // The longest value whose file path fits: the folder is created, a fresh secret is written
    // there and the agent (reading the other file) rejects its proof.
    const std::string fits = base + "/" + std::string(259 - 21 - base.size() - 1, 'c');
    ScopedEnvironment local("LOCALAPPDATA", fits);
    std::filesystem::create_directories(fits);
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEY);
    EXPECT_TRUE(std::filesystem::exists(fits + "/Zentrika/pipe.secret"));
    EXPECT_TRUE(agent_.sign.Calls().empty());
}

// ---- Many callers ----

TEST(KspConcurrency, ManyThreadsAtOnceNeverCrash) {
    Agent agent;
    agent.Start();
    ProviderHandle provider;
    OpenResult shared = OpenKey(provider.get());
    ASSERT_STATUS(shared.status, ERROR_SUCCESS);

    const std::set<std::string> expectedFailures = {Hex(NTE_BAD_KEYSET), Hex(NTE_BAD_KEY),
                                                    Hex(NTE_INTERNAL_ERROR)};
    std::atomic<int> successes{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const Bytes hash =
                crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(std::to_string(t)));
            for (int i = 0; i < 8; ++i) {
                ProviderHandle own;
                OpenResult opened = OpenKey(own.get());
                std::vector<std::uint8_t> signature(256);
                DWORD size = 0;
                const SECURITY_STATUS signed_ = T().SignHash(
                    provider.get(), shared.key->Handle(), nullptr, const_cast<PBYTE>(hash.data()),
                    32, signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG);
                std::uint8_t length[4];
                const SECURITY_STATUS property = T().GetKeyProperty(
                    provider.get(), shared.key->Handle(), u"Length", length, 4, &size, 0);
                for (SECURITY_STATUS status : {opened.status, signed_}) {
                    if (status == ERROR_SUCCESS) {
                        ++successes;
                    } else if (expectedFailures.count(Hex(status)) == 0) {
                        ++unexpected;
                    }
                }
                if (property != ERROR_SUCCESS) ++unexpected;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(successes.load(), 0);
}

TEST(KspConcurrency, CallsWhileAnotherIsHeldAreServedSideBySide) {
    Agent agent;
    agent.Start();
    ProviderHandle provider;
    OpenResult opened = OpenKey(provider.get());
    ASSERT_STATUS(opened.status, ERROR_SUCCESS);
    const NCRYPT_KEY_HANDLE key = opened.key->Handle();
    Bytes hash(32, 0x44);

    agent.sign.gate().Close();
    auto held = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> signature(256);
        DWORD size = 0;
        return T().SignHash(provider.get(), key, nullptr, hash.data(), 32, signature.data(), 256,
                            &size, NCRYPT_PAD_PKCS1_FLAG);
    });
    ASSERT_TRUE(WaitUntil([&] { return agent.sign.gate().Waiting() == 1; }, kWaitLimit));

    // While one worker waits inside the signing service, others open keys and decrypt.
    for (int i = 0; i < 5; ++i) EXPECT_STATUS(OpenKey(provider.get()).status, ERROR_SUCCESS);
    const Bytes secret = {'h', 'o', 'l', 'a'};
    const Bytes ciphertext =
        SharedKeyMaterial().key.PublicKey().Encrypt(secret, crypto::EncryptionPadding::Pkcs1());
    std::vector<std::uint8_t> plain(256);
    DWORD size = 0;
    EXPECT_STATUS(T().Decrypt(provider.get(), key, const_cast<PBYTE>(ciphertext.data()),
                              static_cast<DWORD>(ciphertext.size()), nullptr, plain.data(), 256,
                              &size, NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + size), secret);

    agent.sign.gate().Open();
    EXPECT_STATUS(held.get(), ERROR_SUCCESS);
}

// Eight host threads, each opening the key and signing fifty times: every call succeeds.
TEST(KspConcurrency, EightThreadsOpenThenSignFiftyTimesEach) {
    Agent agent;
    agent.Start();
    constexpr int kThreads = 8, kSequences = 50;
    const crypto::RsaPublicKey publicKey = SharedKeyMaterial().key.PublicKey();
    std::atomic<int> verified{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ProviderHandle provider;
            for (int i = 0; i < kSequences; ++i) {
                const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256,
                                                  AsBytes(std::to_string(t * 1000 + i)));
                OpenResult opened = OpenKey(provider.get());
                std::vector<std::uint8_t> signature(256);
                DWORD size = 0;
                const SECURITY_STATUS status =
                    opened.status != ERROR_SUCCESS
                        ? opened.status
                        : T().SignHash(provider.get(), opened.key->Handle(), nullptr,
                                       const_cast<PBYTE>(hash.data()), 32, signature.data(), 256,
                                       &size, NCRYPT_PAD_PKCS1_FLAG);
                if (status == ERROR_SUCCESS &&
                    publicKey.VerifyHash(hash, ByteView(signature.data(), size),
                                         crypto::HashAlgorithm::Sha256,
                                         crypto::SignaturePadding::Pkcs1())) {
                    ++verified;
                } else {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back("thread " + std::to_string(t) + " sequence " +
                                       std::to_string(i) + ": " + Hex(status));
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(verified.load(), kThreads * kSequences);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// An application that opens a key the moment the agent has started is served.
TEST(KspConcurrency, OpenKeyRightAfterStartSucceedsEveryTime) {
    TestCertService cert;
    SignServiceStub sign(SharedKeyMaterial().key);
    DecryptServiceStub decrypt(SharedKeyMaterial().key);
    cert.Register(kKeyNameUtf8, SharedKeyMaterial().certificate);
    ProviderHandle provider;
    for (int i = 0; i < 200; ++i) {
        server::Server server(sign, cert, decrypt);
        server.Start();
        ASSERT_STATUS(OpenKey(provider.get()).status, ERROR_SUCCESS) << "round " << i;
        server.Stop();
    }
}

}  // namespace
}  // namespace zentrika::test::ksp
