/*
 * Checks how the user data folder is picked from environment variables, that the program folder
 * holds the test executable, and that the runtime folder made without XDG_RUNTIME_DIR is private.
 * Each test wraps the variables it changes in ScopedEnvironment before setting them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/Paths.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::platform {
namespace {

using test::ScopedEnvironment;

TEST(PathsTest, UserDataFolderPrecedence) {
    ScopedEnvironment a("LOCALAPPDATA"), b("XDG_DATA_HOME"), c("HOME");
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("LOCALAPPDATA", "/x/local", 1);
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(UserDataFolder(), "/x/local");
    EXPECT_EQ(ZentrikaDataFolder(), "/x/local/Zentrika");

    ::setenv("LOCALAPPDATA", "", 1);
    // An empty LOCALAPPDATA is passed over as if unset, so XDG_DATA_HOME wins.
    EXPECT_EQ(UserDataFolder(), "/x/data");

    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is ignored and the folder falls back to HOME plus .local/share.
    EXPECT_EQ(UserDataFolder(), "/home/someone/.local/share");

    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(UserDataFolder(), "/home/someone/.local/share");
}

TEST(PathsTest, ProgramFolderIsTheExecutablesFolder) {
    auto folder = ProgramFolder();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The test binary is expected to be named platform_tests.
    EXPECT_TRUE(std::filesystem::exists(folder / "platform_tests"));
}

TEST(PathsTest, RuntimeFolderFallbackIsPrivate) {
    ScopedEnvironment a("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto folder = RuntimeFolder();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // No group or other bits may be set: 0700 is read, write and search for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace zentrika::platform
