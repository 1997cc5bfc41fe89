// The demo agent program: how it ends when sign-in, master password or loading fail (nothing
// is left bound in the store), and how it serves and stops.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/certstore/CertificateStore.h"
#include "tests/support/E2eRig.h"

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

}  // namespace
}  // namespace zentrika::test::e2e
