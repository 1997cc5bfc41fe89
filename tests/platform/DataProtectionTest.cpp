/*
 * Exercises ProtectData and UnprotectData, which seal data under a per-user master key kept in
 * ConfigFolder()/zentrika/protection.key, optionally bound to extra entropy and carrying a
 * description. All tests use that same file, and several remove, replace or damage it. Most begin
 * by calling ProtectData, which creates the key when none exists. RenewDamagedProtectionKey is
 * checked to replace only a damaged key, to keep a sound one, to refuse a damaged folder that
 * still holds content, and to keep a key that can only not be opened for the moment.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::platform {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DataProtectionTest, RoundTripWithEntropyAndDescription) {
    auto blob = ProtectData(B("secret"), B("entropy"), "ZentrikaPipe");
    std::string description;
    // The description stored at protect time comes back through the out-parameter.
    auto plain = UnprotectData(blob, B("entropy"), &description);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("secret"));
    EXPECT_EQ(description, "ZentrikaPipe");
    // The plaintext does not appear in the blob.
    std::string text(blob.begin(), blob.end());
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(DataProtectionTest, KeyFileIsPrivate) {
    // Protecting anything makes sure the key file exists before its mode and size are checked.
    ProtectData(B("x"));
    struct stat st {};
    ASSERT_EQ(::stat((ConfigFolder() / "zentrika" / "protection.key").c_str(), &st), 0);
    // Only the owner may read or write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds exactly the 32 key bytes and nothing else.
    EXPECT_EQ(st.st_size, 32);
}

TEST(DataProtectionTest, FailsForWrongEntropyDamageOrForeignBlob) {
    auto blob = ProtectData(B("secret"), B("entropy"), "d");
    EXPECT_THROW(UnprotectData(blob, B("other")), Error);
    // Entropy given at protect time is required: leaving it out fails just as a wrong value does.
    EXPECT_THROW(UnprotectData(blob), Error);
    // Bytes 5 and 9 and the last byte are each flipped in turn, and every one must break the check
    // wherever it lands.
    for (std::size_t i : {std::size_t{5}, std::size_t{9}, blob.size() - 1}) {
        auto damaged = blob;
        damaged[i] ^= 0x01;
        EXPECT_THROW(UnprotectData(damaged, B("entropy")), Error) << "byte " << i;
    }
    try {
        UnprotectData(B("random bytes that are no blob at all"));
        FAIL();
    } catch (const Error& e) {
        // Input that is not a blob at all is a Format error, not a cryptographic one.
        EXPECT_EQ(e.kind(), ErrorKind::Format);
    }
}

TEST(DataProtectionTest, BlobFromAnotherUserKeyFails) {
    auto blob = ProtectData(B("secret"));
    const auto keyPath = ConfigFolder() / "zentrika" / "protection.key";
    std::filesystem::remove(keyPath);
    // With the old file removed, this call creates a fresh master key.
    ProtectData(B("new key"));  // another master key now
    try {
        UnprotectData(blob);
        FAIL();
    } catch (const Error& e) {
        // The blob is well formed but was sealed under the lost key, so it is a Cryptographic
        // failure rather than a Format one.
        EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
    }
}

TEST(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
    // Removing the whole folder makes every thread race to create the first key.
    std::filesystem::remove_all(ConfigFolder() / "zentrika");
    std::vector<Bytes> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        // Each thread writes only its own slot, with i captured by value.
        threads.emplace_back([&, i] { blobs[i] = ProtectData(B("same")); });
    }
    for (auto& t : threads) t.join();
    // Every blob must open under the one key left on disk, so no thread's key was overwritten by
    // another thread's.
    for (const auto& blob : blobs) EXPECT_NO_THROW(UnprotectData(blob));
}

TEST(DataProtectionTest, ADamagedKeyFailsAtOnceAndIsRenewedOnRequest) {
    const auto keyPath = ConfigFolder() / "zentrika" / "protection.key";
    const struct {
        const char* what;
        // Captureless lambdas convert to this plain function pointer.
        void (*damage)(const std::filesystem::path&);
    } cases[] = {
        {"truncated", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 7); }},
        {"empty", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); }},
        {"a FIFO",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             // An open of a FIFO with no writer could wait forever, so this case shows that damage
             // is detected without opening it that way.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }},
        {"a link to a good key",
         [](const std::filesystem::path& p) {
             const auto copy = p.parent_path() / "copy.key";
             std::filesystem::copy_file(p, copy, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::remove(p);
             // A link, even to a valid copy, counts as damage. The check after renewal uses
             // symlink_status so that a link cannot pass as a regular file.
             std::filesystem::create_symlink(copy, p);
         }},
        {"a folder",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         }},
        {"a folder with content",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
             std::ofstream(p / "note") << "kept";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with a blob under a sound key. After the previous round's renewal,
        // this uses the renewed key.
        const Bytes old = ProtectData(B("before"));
        EXPECT_FALSE(RenewDamagedProtectionKey());  // a sound key stays
        c.damage(keyPath);
        // Refused at once (never waited on), as damaged.
        try {
            UnprotectData(old);
            ADD_FAILURE() << "opened under a damaged key";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
            // The exact message tells a damaged key apart from other cryptographic failures.
            EXPECT_EQ(e.message(), "The data protection key file is damaged");
        }
        if (std::string(c.what) == "a folder with content") {
            // Not removed with what it holds: renewing fails loudly rather than pretending.
            EXPECT_THROW(RenewDamagedProtectionKey(), Error);
            // The folder's content is still there, so nothing was deleted.
            EXPECT_TRUE(std::filesystem::exists(keyPath / "note"));
            std::filesystem::remove_all(keyPath);
            continue;
        }
        // The first renewal replaces the damaged file. The second finds a sound key and returns
        // false.
        EXPECT_TRUE(RenewDamagedProtectionKey());
        EXPECT_FALSE(RenewDamagedProtectionKey());
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(keyPath)));
        const Bytes renewed = ProtectData(B("after"));
        const SecureBytes plain = UnprotectData(renewed);
        EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("after"));
        // Renewal created a new random key, so data sealed before the damage cannot be opened
        // again.
        EXPECT_THROW(UnprotectData(old), Error);  // the old key is gone for good
    }
    // No key at all is not damage: it is created on first use.
    std::filesystem::remove(keyPath);
    // After the key file is removed, there is no damage to renew, so nothing is replaced.
    EXPECT_FALSE(RenewDamagedProtectionKey());
}

// A sound key that cannot be read for a passing reason is reported as that failure and kept:
// replacing it would lose everything protected under it. Here another holder has a write lease
// on the file, so a non-blocking open is refused for now (EWOULDBLOCK) until it lets go.
TEST(DataProtectionTest, ASoundKeyThatCannotBeOpenedForNowIsKept) {
    const Bytes old = ProtectData(B("before"));
    const auto keyPath = ConfigFolder() / "zentrika" / "protection.key";
    // The key bytes are kept so the test can check that they are unchanged afterwards.
    const Bytes keyBefore = ReadWholeFile(keyPath);

    // The lease holder is told of the refused open by SIGIO; this test only holds the lease.
    const auto previousHandler = ::signal(SIGIO, SIG_IGN);
    const int holder = ::open(keyPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // If the lease cannot be taken, the fd and SIGIO handler are restored before skipping.
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        ::close(holder);
        ::signal(SIGIO, previousHandler);
        GTEST_SKIP() << "file leases are not available here: " << std::strerror(errno);
    }
    bool renewed = false;
    std::int64_t code = 0;
    // The error is caught rather than checked with EXPECT_THROW so its platform code can be read
    // after the lease is released.
    try {
        renewed = RenewDamagedProtectionKey();
    } catch (const Error& e) {
        code = e.platformCode();
    }
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    ::signal(SIGIO, previousHandler);

    EXPECT_FALSE(renewed);
    // code stays 0 when nothing is thrown, so this also proves that renewal threw.
    EXPECT_EQ(code, EWOULDBLOCK);
    EXPECT_EQ(ReadWholeFile(keyPath), keyBefore);
    // Data sealed before the refused renewal still opens, because the key was kept.
    const SecureBytes plain = UnprotectData(old);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("before"));
}
}  // namespace
}  // namespace zentrika::platform
