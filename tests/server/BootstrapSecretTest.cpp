/*
 * Checks LoadOrCreateBootstrapSecret on a fresh folder per test. A missing or empty pipe.secret
 * gets a new 32-byte secret, stored protected with mode 0600. An existing protected blob or raw
 * file is read back without being rewritten, and a path that cannot be read as a file makes the
 * call throw Error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "server/BootstrapSecret.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::server {
namespace {

std::filesystem::path SecretPath(const std::filesystem::path& folder) {
    return folder / "pipe.secret";
}

TEST(BootstrapSecretTest, MissingFileIsCreatedAsA0600ProtectionBlob) {
    // The two extra levels do not exist yet, so the call must create the folders before it writes
    // the file.
    const auto folder = test::MakeTempFolder("secret") / "deep" / "Zentrika";
    const SecureBytes secret = LoadOrCreateBootstrapSecret(folder);
    ASSERT_EQ(secret.size(), 32u);

    struct stat st {};
    ASSERT_EQ(::stat(SecretPath(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes blob = platform::ReadWholeFile(SecretPath(folder));
    EXPECT_NE(Bytes(secret.begin(), secret.end()), blob);  // never stored in the clear
    std::string description;
    // Unprotecting the stored blob gives back the very secret returned, together with the
    // description stored alongside it.
    EXPECT_EQ(platform::UnprotectData(blob, {}, &description), secret);
    EXPECT_EQ(description, "ZentrikaPipe");
}

TEST(BootstrapSecretTest, ExistingBlobIsReusedAndRawBytesAreTakenAsTheyAre) {
    const auto folder = test::MakeTempFolder("secret");
    const SecureBytes first = LoadOrCreateBootstrapSecret(folder);
    // A second call on the same folder returns the stored secret rather than making a new one.
    EXPECT_EQ(LoadOrCreateBootstrapSecret(folder), first);

    // Not a protection blob: the raw bytes are the secret, whatever their length.
    const Bytes raw = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'};
    platform::WriteFileAtomic(SecretPath(folder), raw, 0600);
    EXPECT_EQ(LoadOrCreateBootstrapSecret(folder), ToSecure(raw));
    EXPECT_EQ(platform::ReadWholeFile(SecretPath(folder)), raw);  // left alone
}

TEST(BootstrapSecretTest, EmptyFileIsReplacedLikeAMissingOne) {
    const auto folder = test::MakeTempFolder("secret");
    // A zero-length file, here with looser 0644 rights, is treated as absent: it is overwritten
    // and its rights are tightened to 0600.
    platform::WriteFileAtomic(SecretPath(folder), {}, 0644);
    const SecureBytes secret = LoadOrCreateBootstrapSecret(folder);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(platform::UnprotectData(platform::ReadWholeFile(SecretPath(folder))), secret);
    struct stat st {};
    ASSERT_EQ(::stat(SecretPath(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BootstrapSecretTest, UnreadableLocationPropagates) {
    const auto folder = test::MakeTempFolder("secret");
    // A folder where the file should be cannot be read as the secret.
    std::filesystem::create_directories(SecretPath(folder));
    EXPECT_THROW(LoadOrCreateBootstrapSecret(folder), Error);
}

}  // namespace
}  // namespace zentrika::server
