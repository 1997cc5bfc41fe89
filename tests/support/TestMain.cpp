// Test main shared by every test program: runs the tests inside a private temporary HOME so
// that they never touch the developer's files and can run in parallel.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
void SetTestRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zentrika::test::PrivateEnvironment environment("ztest");
    zentrika::test::SetTestRoot(environment.Root());
    return RUN_ALL_TESTS();
}
