/*
 * Tests LoadOrCreateBootstrapSecret, which keeps a 32-byte secret in pipe.secret inside a data
 * folder, under both UnusableSecret rules. A missing or empty file is created as a data-protection
 * blob with mode 0600, in a folder with mode 0700. Raw or protected 32-byte content is read back
 * as it is. Other content is replaced under Replace, while Refuse throws and leaves the file
 * untouched. The remaining tests cover FIFOs, symlinks, missing parent folders, unreadable
 * locations and eight threads racing to create the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "protocol/BootstrapSecret.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::protocol {
namespace {

std::filesystem::path SecretPath(const std::filesystem::path& folder) {
    return folder / "pipe.secret";
}

// lstat reports a symlink's own mode rather than its target's; EXPECT is used because ASSERT
// cannot return from a non-void function, and on failure the zeroed stat gives mode 0.
mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Replace is the agent's rule and Refuse a client's, as the comments in the tests below treat
// them.
constexpr UnusableSecret kBothRules[] = {UnusableSecret::Replace, UnusableSecret::Refuse};

TEST(BootstrapSecretTest, MissingFileIsCreatedAsA0600ProtectionBlobByEitherEnd) {
    for (const UnusableSecret rule : kBothRules) {
        const auto folder = test::MakeTempFolder("secret") / "Zentrika";
        const LoadedSecret secret = LoadOrCreateBootstrapSecret(folder, rule);
        ASSERT_EQ(secret.value.size(), 32u);
        EXPECT_EQ(secret.source, SecretSource::Created);
        // Masking with 0777 drops the file-type bits, leaving only the permissions.
        EXPECT_EQ(ModeOf(SecretPath(folder)) & 0777, 0600u);
        EXPECT_EQ(ModeOf(folder) & 0777, 0700u);

        const Bytes blob = platform::ReadWholeFile(SecretPath(folder));
        // The file holds the protected blob, never the raw value; unprotecting it recovers the
        // value and the description "ZentrikaPipe".
        EXPECT_NE(Bytes(secret.value.begin(), secret.value.end()), blob);  // never in the clear
        std::string description;
        EXPECT_EQ(platform::UnprotectData(blob, {}, &description), secret.value);
        EXPECT_EQ(description, "ZentrikaPipe");
        // Whichever end comes next reads the same secret.
        for (const UnusableSecret other : kBothRules) {
            // Any rule then finds the file and reports Read with the same value.
            const LoadedSecret again = LoadOrCreateBootstrapSecret(folder, other);
            EXPECT_EQ(again.value, secret.value);
            EXPECT_EQ(again.source, SecretSource::Read);
        }
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    }
}

TEST(BootstrapSecretTest, BothEndsAcceptExactlyThirtyTwoBytesRawOrProtected) {
    struct Case {
        const char* name;
        Bytes content;
        bool usable;
    };
    const Bytes raw32(32, 0x7E);
    // Only exactly 32 bytes are usable, whether stored raw or protected; both usable forms yield
    // raw32.
    const Case cases[] = {
        {"raw 32 bytes", raw32, true},
        {"raw 10 bytes", Bytes(10, 'x'), false},
        {"raw 33 bytes", Bytes(33, 'x'), false},
        {"protected 16 bytes", platform::ProtectData(Bytes(16, 1), {}, "ZentrikaPipe"), false},
        {"protected 32 bytes", platform::ProtectData(raw32, {}, "ZentrikaPipe"), true},
    };
    for (const auto& c : cases) {
        for (const UnusableSecret rule : kBothRules) {
            const auto folder = test::MakeTempFolder("secret");
            // Writes the content straight to the secret's path, bypassing the function under test.
            platform::WriteFileAtomic(SecretPath(folder), c.content, 0600);
            if (c.usable) {
                const LoadedSecret secret = LoadOrCreateBootstrapSecret(folder, rule);
                EXPECT_EQ(secret.value, ToSecure(raw32)) << c.name;
                EXPECT_EQ(secret.source, SecretSource::Read) << c.name;
            } else if (rule == UnusableSecret::Refuse) {
                try {
                    LoadOrCreateBootstrapSecret(folder, rule);
                    ADD_FAILURE() << c.name << ": a client took an unusable secret";
                } catch (const Error& error) {
                    EXPECT_EQ(error.kind(), ErrorKind::Cryptographic) << c.name;
                }
                // A client never overwrites what the agent may hold.
                EXPECT_EQ(platform::ReadWholeFile(SecretPath(folder)), c.content) << c.name;
            } else {
                const LoadedSecret secret = LoadOrCreateBootstrapSecret(folder, rule);
                // Replace writes a fresh secret, reports Replaced, and a later Refuse call reads
                // that same value.
                EXPECT_EQ(secret.source, SecretSource::Replaced) << c.name;
                // The replacement is what a client then reads.
                EXPECT_EQ(LoadOrCreateBootstrapSecret(folder, UnusableSecret::Refuse).value,
                          secret.value)
                    << c.name;
            }
        }
    }
}

TEST(BootstrapSecretTest, EmptyFileIsReplacedLikeAMissingOne) {
    for (const UnusableSecret rule : kBothRules) {
        const auto folder = test::MakeTempFolder("secret");
        // An empty file written with mode 0644 ends as Created, not Replaced, and is rewritten
        // with mode 0600.
        platform::WriteFileAtomic(SecretPath(folder), {}, 0644);
        const LoadedSecret secret = LoadOrCreateBootstrapSecret(folder, rule);
        ASSERT_EQ(secret.value.size(), 32u);
        EXPECT_EQ(secret.source, SecretSource::Created);
        EXPECT_EQ(platform::UnprotectData(platform::ReadWholeFile(SecretPath(folder))),
                  secret.value);
        EXPECT_EQ(ModeOf(SecretPath(folder)) & 0777, 0600u);
    }
}

TEST(BootstrapSecretTest, ANonRegularFileNeverBlocksAndIsNeverFollowed) {
    for (const UnusableSecret rule : kBothRules) {
        const auto folder = test::MakeTempFolder("secret");
        // Opening a FIFO for reading with no writer would block, so the test hangs if the function
        // tries to read it.
        ASSERT_EQ(::mkfifo(SecretPath(folder).c_str(), 0600), 0);
        if (rule == UnusableSecret::Refuse) {
            EXPECT_THROW(LoadOrCreateBootstrapSecret(folder, rule), Error);
        } else {
            EXPECT_EQ(LoadOrCreateBootstrapSecret(folder, rule).source, SecretSource::Replaced);
            // Under Replace the FIFO gives way to a regular file.
            EXPECT_TRUE(S_ISREG(ModeOf(SecretPath(folder))));
        }

        // A link to a usable secret elsewhere is not taken.
        const auto elsewhere = test::MakeTempFolder("elsewhere");
        platform::WriteFileAtomic(elsewhere / "target", Bytes(32, 0x55), 0600);
        const auto linked = test::MakeTempFolder("secret");
        // A symlink to a usable raw secret elsewhere: Refuse throws, Replace yields a different
        // value, and the target's bytes stay unchanged.
        std::filesystem::create_symlink(elsewhere / "target", SecretPath(linked));
        if (rule == UnusableSecret::Refuse) {
            EXPECT_THROW(LoadOrCreateBootstrapSecret(linked, rule), Error);
        } else {
            EXPECT_NE(LoadOrCreateBootstrapSecret(linked, rule).value, ToSecure(Bytes(32, 0x55)));
        }
        EXPECT_EQ(platform::ReadWholeFile(elsewhere / "target"), Bytes(32, 0x55));
    }
}

TEST(BootstrapSecretTest, OnlyTheAgentCreatesMissingParentFolders) {
    const auto base = test::MakeTempFolder("secret");
    // Replace builds the missing a/Zentrika chain; Refuse throws for b/Zentrika and creates
    // nothing, so base/b stays absent.
    EXPECT_EQ(LoadOrCreateBootstrapSecret(base / "a" / "Zentrika", UnusableSecret::Replace).source,
              SecretSource::Created);
    EXPECT_THROW(LoadOrCreateBootstrapSecret(base / "b" / "Zentrika", UnusableSecret::Refuse),
                 Error);
    EXPECT_FALSE(std::filesystem::exists(base / "b"));
}

TEST(BootstrapSecretTest, UnreadableLocationPropagates) {
    for (const UnusableSecret rule : kBothRules) {
        const auto folder = test::MakeTempFolder("secret");
        // A folder where the file should be cannot be read as the secret.
        std::filesystem::create_directories(SecretPath(folder) / "inside");
        EXPECT_THROW(LoadOrCreateBootstrapSecret(folder, rule), Error);
        // Nor can a data folder that is a file.
        const auto file = test::MakeTempFolder("secret") / "plain";
        // A regular file given as the data folder also makes both rules throw.
        platform::WriteFileAtomic(file, Bytes{1}, 0600);
        EXPECT_THROW(LoadOrCreateBootstrapSecret(file, rule), Error);
    }
}

TEST(BootstrapSecretTest, EndsCreatingAtTheSameMomentAgreeOnOneSecret) {
    const auto folder = test::MakeTempFolder("secret");
    // Eight threads alternate rules and start together; all must see the value on disk, and
    // exactly one reports Created.
    constexpr int kCallers = 8;
    std::vector<LoadedSecret> seen(kCallers);
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            // Blocks until all eight threads have arrived, so their calls overlap as closely as
            // possible.
            start.arrive_and_wait();
            // Each thread writes only its own slot of `seen`, and the joins finish before it is
            // read, so no lock is needed.
            seen[static_cast<std::size_t>(i)] = LoadOrCreateBootstrapSecret(
                folder, i % 2 == 0 ? UnusableSecret::Replace : UnusableSecret::Refuse);
        });
    }
    for (auto& caller : callers) caller.join();
    const SecureBytes onDisk = platform::UnprotectData(platform::ReadWholeFile(SecretPath(folder)));
    int created = 0;
    for (const auto& secret : seen) {
        EXPECT_EQ(secret.value, onDisk);
        created += secret.source == SecretSource::Created ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
}

}  // namespace
}  // namespace zentrika::protocol
