#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/Paths.h"

namespace zentrika::platform {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DataProtectionTest, RoundTripWithEntropyAndDescription) {
    auto blob = ProtectData(B("secret"), B("entropy"), "ZentrikaPipe");
    std::string description;
    auto plain = UnprotectData(blob, B("entropy"), &description);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("secret"));
    EXPECT_EQ(description, "ZentrikaPipe");
    // The plaintext does not appear in the blob.
    std::string text(blob.begin(), blob.end());
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(DataProtectionTest, KeyFileIsPrivate) {
    ProtectData(B("x"));
    struct stat st {};
    ASSERT_EQ(::stat((ConfigFolder() / "zentrika" / "protection.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST(DataProtectionTest, FailsForWrongEntropyDamageOrForeignBlob) {
    auto blob = ProtectData(B("secret"), B("entropy"), "d");
    EXPECT_THROW(UnprotectData(blob, B("other")), Error);
    EXPECT_THROW(UnprotectData(blob), Error);
    for (std::size_t i : {std::size_t{5}, std::size_t{9}, blob.size() - 1}) {
        auto damaged = blob;
        damaged[i] ^= 0x01;
        EXPECT_THROW(UnprotectData(damaged, B("entropy")), Error) << "byte " << i;
    }
    try {
        UnprotectData(B("random bytes that are no blob at all"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Format);
    }
}

TEST(DataProtectionTest, BlobFromAnotherUserKeyFails) {
    auto blob = ProtectData(B("secret"));
    const auto keyPath = ConfigFolder() / "zentrika" / "protection.key";
    std::filesystem::remove(keyPath);
    ProtectData(B("new key"));  // another master key now
    try {
        UnprotectData(blob);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
    }
}

TEST(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
    std::filesystem::remove_all(ConfigFolder() / "zentrika");
    std::vector<Bytes> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        threads.emplace_back([&, i] { blobs[i] = ProtectData(B("same")); });
    }
    for (auto& t : threads) t.join();
    for (const auto& blob : blobs) EXPECT_NO_THROW(UnprotectData(blob));
}

}  // namespace
}  // namespace zentrika::platform
