/*
 * Checks that SecretString compares and sizes like a string, that moves hand over its single heap
 * block, and that replacing or clearing zeroes the old bytes where they lay. The tests keep data()
 * pointers and read memory through them to see where the text lives.
 */
#include "platform/SecretString.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentrika {
namespace {

// Reads each byte through a kept pointer, to look at the part of a block the text no longer uses.
bool IsZero(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\0') return false;
    }
    return true;
}

TEST(SecretStringTest, HoldsTextLikeAStringWhateverItsLength) {
    // Covers empty, short and long text and an embedded NUL, which size() must count.
    for (const std::string& text : {std::string(), std::string("a"), std::string(15, 'x'),
                                    std::string(200, 'y'), std::string("nul\0in", 6)}) {
        const SecretString secret(text);
        EXPECT_EQ(secret.view(), text);
        EXPECT_EQ(secret.size(), text.size());
        EXPECT_EQ(secret.empty(), text.empty());
        EXPECT_EQ(SecretString(secret), secret);  // copies compare equal
    }
    EXPECT_TRUE(SecretString("tok") == "tok");
    EXPECT_FALSE(SecretString("tok") == std::string_view("to"));
}

// A move hands the one heap block over, so not even a short secret is copied byte by byte
// into a second place.
TEST(SecretStringTest, MovesHandTheBlockOverWithoutCopyingTheText) {
    for (const char* text : {"s", "short-token", "a-much-longer-refresh-token-value-0123456789"}) {
        SecretString source(text);
        // The pointer is kept so that later owners can be compared with it.
        const char* block = source.data();
        SecretString moved(std::move(source));
        EXPECT_EQ(moved.data(), block) << text;
        EXPECT_EQ(moved, text);

        SecretString assigned("other");
        assigned = std::move(moved);
        EXPECT_EQ(assigned.data(), block) << text;

        std::vector<SecretString> grown;
        grown.push_back(std::move(assigned));
        for (int i = 0; i < 20; ++i) grown.emplace_back("filler");  // reallocations move
        EXPECT_EQ(grown.front().data(), block) << text;
    }
}

TEST(SecretStringTest, ReplacingOrClearingOverwritesTheOldTextInTheKeptBlock) {
    SecretString secret("password-that-is-long-enough");
    const char* block = secret.data();
    const std::size_t oldSize = secret.size();
    // The old text is 28 characters long.
    secret = "ab";
    ASSERT_EQ(secret.data(), block);  // the block is reused for the shorter text
    EXPECT_EQ(secret, "ab");
    // "ab" and its terminator take bytes 0 to 2, so the remaining 28 - 3 = 25 bytes must be zero.
    EXPECT_TRUE(IsZero(block + 3, oldSize - 3));

    secret.Clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(IsZero(block, oldSize));
}

TEST(SecretStringTest, OptionalMembersAssignFromText) {
    std::optional<SecretString> member = SecretString();
    // The optional already holds a value, so this assigns into it rather than constructing anew.
    member = std::string_view("r1");
    EXPECT_EQ(member, std::optional<SecretString>("r1"));
    member.reset();
    EXPECT_FALSE(member.has_value());
}

}  // namespace
}  // namespace zentrika
