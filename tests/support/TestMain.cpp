// Test main shared by every test program: runs the tests inside a private temporary HOME so
// that they never touch the developer's files and can run in parallel.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
void SetTestRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Short base path: Unix socket paths are limited to 108 bytes.
    char pattern[] = "/tmp/ztest-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) return 2;
    const std::filesystem::path base(root);
    for (const char* sub : {"home", "run", "data", "config", "local"}) {
        std::filesystem::create_directories(base / sub);
    }
    ::chmod((base / "run").c_str(), 0700);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
    zentrika::test::SetTestRoot(base);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    if (::getenv("ZENTRIKA_KEEP_TEST_ROOT") == nullptr) std::filesystem::remove_all(base, ec);
    return rc;
}
