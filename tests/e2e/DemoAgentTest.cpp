// The demo agent program: how it ends when sign-in, master password or loading fail (nothing
// is left bound in the store), how it serves and stops (also in the middle of a slow sign-in),
// how it recovers a damaged data protection key, and how it keeps serving when the service's
// access tokens expire or are forgotten, and how every file it writes survives it being killed
// in the middle of writing.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>

#include "agent/storage/LoadedSelectionFile.h"
#include "agent/storage/SavedSession.h"
#include "agent/storage/SecureCredentialStore.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/SecretString.h"
#include "platform/certstore/CertificateStore.h"
#include "protocol/BootstrapSecret.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/E2eRig.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test::e2e {
namespace {

constexpr char kUser[] = "ana.garcia";

TEST(DemoAgentProgramTest, BadCommandLinesExitWithUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--user", kUser}, {"--api"}, {"--api", "x", "--bogus"}}) {
        std::vector<std::string> argv = {ZENTRIKA_DEMO_AGENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = RunToExit(argv);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("Usage: zentrika-demo-agent"), std::string::npos);
    }
}

TEST(DemoAgentProgramTest, FailuresEndTheAgentWithNothingBoundInTheStore) {
    SimulatorRig simulator;
    const auto& user = simulator.User(kUser);
    const std::string password = user["Password"].get<std::string>();
    const std::string masterPassword = user["MasterPassword"].get<std::string>();
    const struct {
        const char* name;
        std::vector<std::string> extraArgs;
        Environment environment;
        std::string message;
    } cases[] = {
        {"wrong password",
         {},
         {{"ZENTRIKA_DEMO_PASSWORD", "Otra-Cosa"},
          {"ZENTRIKA_DEMO_MASTER_PASSWORD", masterPassword}},
         "No se pudo iniciar sesi\u00f3n"},
        {"wrong master password",
         {},
         {{"ZENTRIKA_DEMO_PASSWORD", password}, {"ZENTRIKA_DEMO_MASTER_PASSWORD", "Otra-Cosa"}},
         "the master password was refused"},
        {"company of someone else",
         {"--company", "00000000-0000-0000-0000-000000000000"},
         {{"ZENTRIKA_DEMO_PASSWORD", password}, {"ZENTRIKA_DEMO_MASTER_PASSWORD", masterPassword}},
         "not a member of company"},
        {"no master password anywhere",
         {},
         {{"ZENTRIKA_DEMO_PASSWORD", password}},
         "no master password given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(),
                                         "--user", kUser};
        argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
        const auto run = RunToExit(argv, c.environment, std::chrono::seconds(120));
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("READY"), std::string::npos);
        EXPECT_EQ(run.err.find(password), std::string::npos);
        EXPECT_EQ(run.err.find(masterPassword), std::string::npos);
        EXPECT_TRUE(platform::CertificateStore::OpenCurrentUser("My").Enumerate().empty());
    }
}

TEST(DemoAgentProgramTest, PasswordsFromTheEnvironmentAndStopOnSignal) {
    SimulatorRig simulator;
    const auto& user = simulator.User(kUser);
    auto agent = ChildProcess::Start(
        {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(), "--user", kUser, "--ignore-stdin"},
        {{"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
         {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}});
    agent->CloseStdin();  // ignored: only a signal stops it
    ASSERT_TRUE(agent->WaitForLine("READY", std::chrono::seconds(120))) << agent->Stderr();
    EXPECT_EQ(platform::CertificateStore::OpenCurrentUser("My").Enumerate().size(), 6u);
    EXPECT_TRUE(agent->Running());

    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0) << agent->Stderr();
    EXPECT_NE(agent->Stdout().find("STOPPED removed=6"), std::string::npos);
    EXPECT_TRUE(platform::CertificateStore::OpenCurrentUser("My").Enumerate().empty());
}

// A stop signal while the service holds the sign-in answer ends the agent at once: the
// request in flight is cancelled, not waited for (the service would hold it for ten minutes,
// beyond the hang guard of the wait below).
TEST(DemoAgentProgramTest, AStopSignalDuringASlowSignInEndsTheAgent) {
    SimulatorOptions options;
    options.faults = {"POST /v1/auth/token:delay=600000"};
    SimulatorRig simulator(options);
    const auto& user = simulator.User(kUser);
    auto agent = ChildProcess::Start(
        {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(), "--user", kUser, "--ignore-stdin",
         "--http-timeout", "900000"},
        {{"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
         {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}});
    ASSERT_TRUE(simulator.Process().WaitForRequests("POST /v1/auth/token", 1));
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0) << agent->Stderr();
    EXPECT_NE(agent->Stdout().find("STOPPED removed=0"), std::string::npos) << agent->Stdout();
    EXPECT_EQ(agent->Stdout().find("READY"), std::string::npos);
    EXPECT_TRUE(platform::CertificateStore::OpenCurrentUser("My").Enumerate().empty());
}

// The demo agent serving against a simulator, and signatures asked of it by the key tool.
class ServingDemoAgent {
public:
    explicit ServingDemoAgent(const SimulatorOptions& options) : simulator_(options) {
        const auto& user = simulator_.User(kUser);
        agent_ = ChildProcess::Start(
            {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator_.BaseUrl(), "--user", kUser},
            {{"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
             {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}});
        const auto loaded = agent_->WaitForLine("LOADED ", std::chrono::minutes(5));
        if (!loaded || !agent_->WaitForLine("READY", std::chrono::minutes(5)))
            throw std::runtime_error("the demo agent did not start: " + agent_->Stderr());
        // "LOADED <kind> <id> <thumbprint>"
        const auto idStart = loaded->find(' ', 7) + 1;
        certificateId_ = loaded->substr(idStart, loaded->find(' ', idStart) - idStart);
        work_ = MakeTempFolder("demo-agent-signing");
        std::ofstream(work_ / "message.txt") << "firmar";
    }
    ~ServingDemoAgent() {
        agent_->CloseStdin();
        agent_->Wait(std::chrono::minutes(2));
    }

    SimulatorProcess& Simulator() { return simulator_.Process(); }
    std::string AgentErrors() const { return agent_->Stderr(); }
    const std::string& CertificateId() const { return certificateId_; }
    // A line on the agent's standard input, and its answer.
    std::optional<std::string> Ask(const std::string& command, const std::string& answer) {
        agent_->WriteStdin(command + "\n");
        return agent_->WaitForLine(answer, std::chrono::minutes(2));
    }

    // Signs through the provider; the key tool's error output when it failed, else empty.
    std::string SignOnce() const {
        const auto run = RunToExit({ZENTRIKA_KEYTOOL_PATH, "sign", "--key-name", certificateId_,
                                    "--in", (work_ / "message.txt").string(), "--hash", "sha256",
                                    "--out", (work_ / "signature.bin").string()},
                                   {}, std::chrono::minutes(2));
        return run.exitCode == 0 ? std::string()
                                 : "exit " + std::to_string(run.exitCode) + ": " + run.err;
    }

private:
    SimulatorRig simulator_;
    std::unique_ptr<ChildProcess> agent_;
    std::string certificateId_;
    std::filesystem::path work_;
};

TEST(DemoAgentProgramTest, KeepsServingAcrossSeveralExpiriesOfTheAccessToken) {
    SimulatorOptions options;
    options.controlledClock = true;
    options.args = {"--token-lifetime", "2"};
    ServingDemoAgent agent(options);
    for (int expiry = 1; expiry <= 3; ++expiry) {
        SCOPED_TRACE("after expiry " + std::to_string(expiry));
        agent.Simulator().AdvanceClock(std::chrono::seconds(3));
        EXPECT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
    }
    EXPECT_GE(agent.Simulator().RequestsReceived("POST /v1/auth/refresh"), 3);
}

// The service restarted or revoked every access token: the next signature renews the session
// once and is served.
TEST(DemoAgentProgramTest, AfterTheServiceForgetsItsTokensTheNextSignatureRenewsOnce) {
    ServingDemoAgent agent{SimulatorOptions{}};
    ASSERT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
    const long renewals = agent.Simulator().RequestsReceived("POST /v1/auth/refresh");
    EXPECT_GE(agent.Simulator().ForgetAccessTokens(), 1);
    EXPECT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
    EXPECT_EQ(agent.Simulator().RequestsReceived("POST /v1/auth/refresh"), renewals + 1);
    EXPECT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
    EXPECT_EQ(agent.Simulator().RequestsReceived("POST /v1/auth/refresh"), renewals + 1);
}

// The lines a test driver sends: the agent's own figures, and a certificate removed and all of
// them loaded again, as the window does.
TEST(DemoAgentProgramTest, ReportsItsFiguresAndRemovesAndReloadsCertificatesOnRequest) {
    ServingDemoAgent agent{SimulatorOptions{}};
    auto stats = agent.Ask("stats first", "STATS first ");
    ASSERT_TRUE(stats) << agent.AgentErrors();
    long rssKb = 0, heap = 0, fds = 0;
    ASSERT_EQ(
        std::sscanf(stats->c_str(), "STATS first rss_kb=%ld heap=%ld fds=%ld", &rssKb, &heap, &fds),
        3)
        << *stats;
    EXPECT_GT(rssKb, 0);
    EXPECT_GE(heap, 0);  // 0 under the address sanitizer, whose allocator mallinfo2 does not see
    EXPECT_GE(fds, 4);   // standard streams and at least the pipe's listening socket

    auto store = [] {
        return platform::CertificateStore::OpenCurrentUser("My").Enumerate().size();
    };
    const std::string id = agent.CertificateId();
    EXPECT_EQ(agent.Ask("remove " + id, "REMOVED " + id + " "), "REMOVED " + id + " 5");
    EXPECT_EQ(store(), 5u);
    EXPECT_NE(agent.SignOnce(), "") << "a removed certificate is not served";

    EXPECT_EQ(agent.Ask("reload again", "RELOADED again "), "RELOADED again 6");
    EXPECT_EQ(store(), 6u);
    EXPECT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
    // An unknown line changes nothing; the agent still answers.
    EXPECT_TRUE(agent.Ask("frobnicate\nstats second", "STATS second "));
}

// A damaged data protection key does not stop the agent with its default (renewable) session:
// the key is renewed before the remembered session is written, the renewal is reported once,
// and the provider reads the new pipe secret.
TEST(DemoAgentProgramTest, ADamagedProtectionKeyIsRenewedAndReportedOnce) {
    const std::filesystem::path keyPath = platform::ConfigFolder() / "zentrika" / "protection.key";
    const std::string report =
        "The data protection key was damaged: a new key and a new pipe secret were made";
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    const Damage damages[] = {
        {"truncated", [&] { std::ofstream(keyPath, std::ios::binary) << "short"; }},
        {"empty", [&] { std::ofstream(keyPath, std::ios::binary); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(keyPath.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(keyPath); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        std::filesystem::create_directories(keyPath.parent_path());
        std::filesystem::remove_all(keyPath);
        damage.apply();
        std::string errors;
        {
            ServingDemoAgent agent{SimulatorOptions{}};
            EXPECT_EQ(agent.SignOnce(), "") << agent.AgentErrors();
            errors = agent.AgentErrors();
        }
        const auto first = errors.find(report);
        EXPECT_NE(first, std::string::npos) << errors;
        EXPECT_EQ(errors.find(report, first + 1), std::string::npos) << errors;
        EXPECT_EQ(errors.find("key file is damaged"), std::string::npos) << errors;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(keyPath)));
        EXPECT_EQ(std::filesystem::file_size(keyPath), 32u);
    }
}


// The agent killed (SIGKILL) while it writes its files: at its start (remembered session,
// pipe secret, protection key, store entries) and in the middle of removals and loads that
// follow each other (loaded set, store entries). After each kill every file is whole, old or
// new, and the next start removes what the killed writer left behind.
TEST(DemoAgentProgramTest, KilledWhileWritingItLeavesEveryFileWholeForTheNextStart) {
    namespace fs = std::filesystem;
    SimulatorRig simulator{SimulatorOptions{}};
    const auto& user = simulator.User(kUser);
    const Environment environment = {
        {"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
        {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}};
    const fs::path store = platform::CertificateStore::CurrentUserStoreFolder("My");
    const fs::path folders[] = {platform::ZentrikaDataFolder(),
                                platform::ConfigFolder() / "zentrika", store};
    auto leftoversOf = [&](pid_t pid) {
        std::vector<std::string> found;
        const std::string mark = ".tmp-" + std::to_string(pid) + "-";
        for (const auto& folder : folders) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().find(mark) != std::string::npos)
                    found.push_back(it->path().string());
        }
        return found;
    };
    pid_t killed = -1;
    for (int round = 0; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto agent = ChildProcess::Start({ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(),
                                          "--user", kUser, "--remember"},
                                         environment);
        const auto loaded = agent->WaitForLine("LOADED ", std::chrono::minutes(5));
        ASSERT_TRUE(loaded) << agent->Stderr();
        if (round > 0) {
            ASSERT_TRUE(agent->WaitForLine("READY", std::chrono::minutes(5))) << agent->Stderr();
            // The start removed what the agent killed last left behind.
            EXPECT_EQ(leftoversOf(killed), std::vector<std::string>{});
            // "LOADED <kind> <id> <thumbprint>"
            const auto idStart = loaded->find(' ', 7) + 1;
            const std::string id = loaded->substr(idStart, loaded->find(' ', idStart) - idStart);
            std::string commands;
            for (int i = 0; i < 8; ++i) commands += "remove " + id + "\nreload r" + std::to_string(i) + "\n";
            agent->WriteStdin(commands);
            // Killed after the round-th answer, while the next ones are being written.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const std::string out = agent->Stdout();
                    int answers = 0;
                    for (auto at = out.find("RE"); at != std::string::npos; at = out.find("RE", at + 1))
                        answers += out.compare(at, 8, "REMOVED ") == 0 || out.compare(at, 9, "RELOADED ") == 0;
                    return answers >= round;
                },
                std::chrono::minutes(5)))
                << agent->Stdout() << agent->Stderr();
        }
        killed = agent->Pid();
        agent->Signal(SIGKILL);
        agent->Wait(std::chrono::minutes(1));

        agent::SavedSession session;
        SecretString masterPassword;
        agent::SecureCredentialStore credentials(agent::SecureCredentialStore::DefaultStoragePath());
        EXPECT_TRUE(credentials.TryLoad(session)) << "credentials.bin";
        EXPECT_TRUE(credentials.TryLoadMasterPassword(masterPassword)) << "credentials.bin";
        if (round > 0) {
            const auto remembered = agent::LoadedSelectionFile(agent::LoadedSelectionFile::DefaultPath()).Read();
            EXPECT_TRUE(remembered.size() == 5 || remembered.size() == 6) << remembered.size();
        }
        EXPECT_EQ(fs::file_size(platform::ConfigFolder() / "zentrika" / "protection.key"), 32u);
        // Made when the pipe server starts, after the first load: not there yet in round 0.
        const fs::path pipeSecret = platform::ZentrikaDataFolder() / protocol::kBootstrapSecretFileName;
        SecureBytes secret;
        if (round > 0 || fs::exists(pipeSecret)) {
            EXPECT_TRUE(protocol::SecretFromFileContent(platform::ReadWholeFile(pipeSecret), secret))
                << "pipe.secret";
        }
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(store))
            entries += entry.path().filename().string().find_first_not_of("0123456789ABCDEF") ==
                       std::string::npos;
        EXPECT_EQ(platform::CertificateStore::OpenCurrentUser("My").Enumerate().size(), entries)
            << "a store entry that does not read";
    }
}

}  // namespace
}  // namespace zentrika::test::e2e
