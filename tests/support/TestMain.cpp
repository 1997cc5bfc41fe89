// Test main shared by every test program: runs the tests inside a private temporary HOME so
// that they never touch the developer's files and can run in parallel.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
void SetTestRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A peer that hangs up (a TLS client refusing the server's certificate) turns a write into
    // an EPIPE error, as in the agent and the simulator, instead of ending the test program.
    ::signal(SIGPIPE, SIG_IGN);
    zentrika::test::PrivateEnvironment environment("ztest");
    zentrika::test::SetTestRoot(environment.Root());
    return RUN_ALL_TESTS();
}
