/*
 * Checks that WipeString zeroes the five bytes of a short string held inline and leaves it empty.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/SecureBuffer.h"

namespace zentrika {
namespace {

TEST(SecureBufferTest, WipeStringClearsInlineStorage) {
    std::string s = "short";  // fits the inline buffer
    const char* data = s.data();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace zentrika
