// The agent programs' start-up hardening: not dumpable, no core, closed to the user's other
// processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/ProcessHardening.h"
#include "tests/support/E2eRig.h"

namespace zentrika::test::e2e {
namespace {

constexpr char kUser[] = "ana.garcia";

TEST(ProcessHardeningTest, DisableDumpsMakesTheProcessNonDumpableWithNoCore) {
    // In a child of its own: the test process itself stays as it is.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            platform::DisableDumps();
        } catch (...) {
            ::_exit(10);
        }
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(11);
        if (core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessHardeningTest, TheDemoAgentWritesNoCoreAndIsClosedToItsUsersOtherProcesses) {
    SimulatorRig simulator;
    const auto& user = simulator.User(kUser);
    auto agent = ChildProcess::Start(
        {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(), "--user", kUser},
        {{"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
         {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}});
    ASSERT_TRUE(agent->WaitForLine("READY", std::chrono::seconds(180))) << agent->Stderr();

    std::ifstream limits("/proc/" + std::to_string(agent->Pid()) + "/limits");
    std::string line;
    bool seen = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        seen = true;
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(size\s+0\s+0\s)"))) << line;
    }
    EXPECT_TRUE(seen);
    if (::geteuid() != 0) {
        // A process of the same user cannot read it (its /proc files belong to root now).
        EXPECT_LT(::open(("/proc/" + std::to_string(agent->Pid()) + "/mem").c_str(), O_RDONLY),
                  0);
    }
    agent->CloseStdin();
    EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0) << agent->Stderr();
}

}  // namespace
}  // namespace zentrika::test::e2e
