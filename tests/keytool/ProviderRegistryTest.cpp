// The provider registration the key tool reads: the files it searches, in which order, and the
// registrations it refuses.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/Paths.h"
#include "tests/support/TestEnvironment.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderRegistry.h"

namespace zentrika::test::keytool_tests {
namespace {

using keytool::ExitCode;
using keytool::KeyToolError;

// This is the name the lookups ask for. The second test shows that matching ignores case.
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

// Passes when the action throws a KeyToolError with ProviderUnavailable whose message contains
// `why`. Returning normally records a failure.
void ExpectRefused(const std::function<void()>& action, const std::string& why) {
    try {
        action();
        ADD_FAILURE() << "expected a refusal: " << why;
    } catch (const KeyToolError& e) {
        EXPECT_EQ(e.code(), ExitCode::ProviderUnavailable);
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
}

TEST(ProviderRegistryTest, ReadsNamesAndAbsolutePathsIgnoringCommentsAndSpaces) {
    // The content has a comment line, a blank line, spaces around the name, the equals sign and
    // the path, and a CRLF line ending. The expected values are trimmed of all of these.
    const auto file =
        WriteTestFile(MakeTempFolder() / "providers.conf",
                  "# providers of this machine\n"
                  "\n"
                  "  Zentrika Key Storage Provider = /opt/zentrika/libzentrika-ksp.so \n"
                  "Other=/usr/lib/other.so\r\n");
    const auto registrations = keytool::ReadRegistrationFile(file);
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].providerName, kProviderName);
    EXPECT_EQ(registrations[0].libraryPath, "/opt/zentrika/libzentrika-ksp.so");
    EXPECT_EQ(registrations[1].providerName, "Other");
    EXPECT_EQ(registrations[1].libraryPath, "/usr/lib/other.so");
    // Each registration records the file it was read from.
    EXPECT_EQ(registrations[1].registrationFile, file);
}

TEST(ProviderRegistryTest, FirstSourceThatRegistersTheNameWinsAndNamesIgnoreCase) {
    const auto folder = MakeTempFolder();
    const auto first = WriteTestFile(folder / "first.conf", "Other=/first/other.so\n");
    const auto second =
        WriteTestFile(folder / "second.conf", "zentrika KEY storage provider=/second/ksp.so\n");
    const auto third =
        WriteTestFile(folder / "third.conf", std::string(kProviderName) + "=/third/ksp.so\n");
    // A missing optional file is skipped. `first` registers only another name. `second` registers
    // the name in a different case and wins over `third`.
    const std::vector<keytool::RegistrationSource> sources = {
        {folder / "missing.conf", false}, {first, false}, {second, false}, {third, false}};

    const auto found = keytool::FindProviderRegistration(kProviderName, sources);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->libraryPath, "/second/ksp.so");
    EXPECT_EQ(found->registrationFile, second);
    // An unknown name yields an empty result rather than a refusal.
    EXPECT_FALSE(keytool::FindProviderRegistration("Unknown Provider", sources));
}

TEST(ProviderRegistryTest, RefusesUnsafeOrMalformedRegistrations) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        std::string why;
    };
    const std::string good = std::string(kProviderName) + "=/opt/ksp.so\n";
    const Case cases[] = {
        {"relative path", std::string(kProviderName) + "=lib/ksp.so\n", 0644, "must be absolute"},
        {"no equals sign", "just a line\n", 0644, "line 1 is not"},
        {"no provider name", good + " =/opt/other.so\n", 0644, "line 2 names no provider"},
        {"group-writable", good, 0664, "writable by others"},
        {"world-writable", good, 0646, "writable by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, so one case's file never affects another.
        const auto file = WriteTestFile(MakeTempFolder() / "providers.conf", c.content, c.mode);
        ExpectRefused(
            [&] {
                keytool::FindProviderRegistration(kProviderName, {{file, false}});
            },
            c.why);
    }
}

TEST(ProviderRegistryTest, RefusesAFileOwnedByAnotherUserAndAMissingRequiredFile) {
    const auto folder = MakeTempFolder();
    // A required source that does not exist is refused, whereas a missing optional file is
    // skipped.
    ExpectRefused(
        [&] {
            keytool::FindProviderRegistration(kProviderName, {{folder / "none.conf", true}});
        },
        "does not exist");
    ExpectRefused(
        [&] {
            // A directory given as a source is refused as not a regular file.
            keytool::FindProviderRegistration(kProviderName, {{folder, false}});
        },
        "not a regular file");
    // A FIFO is refused at once rather than waited on, and a link is not followed.
    const auto fifo = folder / "fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ExpectRefused([&] { keytool::FindProviderRegistration(kProviderName, {{fifo, false}}); },
                  "not a regular file");
    const auto good = WriteTestFile(folder / "good.conf", std::string(kProviderName) + "=/x.so\n");
    std::filesystem::create_symlink(good, folder / "link.conf");
    ExpectRefused(
        [&] { keytool::FindProviderRegistration(kProviderName, {{folder / "link.conf", false}}); },
        "a symbolic link");
    // Only root can give a file to another owner, so the rest is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const auto file = WriteTestFile(folder / "foreign.conf", std::string(kProviderName) + "=/x.so\n");
    // The test runs as root here, so uid and gid 65534 make the file owned by someone other than
    // the running user.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ExpectRefused(
        [&] {
            keytool::FindProviderRegistration(kProviderName, {{file, false}});
        },
        "owned by another user");
}

TEST(ProviderRegistryTest, DefaultSearchOrderIsEnvironmentUserProgramFolderSystem) {
    ::setenv(keytool::kProvidersFileVariable, "/somewhere/providers.conf", 1);
    auto sources = keytool::DefaultRegistrationSources();
    ::unsetenv(keytool::kProvidersFileVariable);
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0].file, "/somewhere/providers.conf");
    EXPECT_TRUE(sources[0].required);
    EXPECT_EQ(sources[1].file, platform::ConfigFolder() / "zentrika" / "providers.conf");
    EXPECT_EQ(sources[2].file, platform::ProgramFolder() / "providers.conf");
    EXPECT_EQ(sources[3].file, "/etc/zentrika/providers.conf");
    for (std::size_t i = 1; i < sources.size(); ++i) EXPECT_FALSE(sources[i].required);

    // Without the variable, its source is dropped and the other three remain.
    EXPECT_EQ(keytool::DefaultRegistrationSources().size(), 3u);
}

}  // namespace
}  // namespace zentrika::test::keytool_tests
