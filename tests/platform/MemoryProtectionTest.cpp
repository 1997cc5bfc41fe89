/*
 * Checks that SealMemory round-trips a short secret with a fixed 28-byte overhead, and that
 * OpenMemory throws Error on a flipped bit or on too-short input.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/MemoryProtection.h"

namespace zentrika::platform {
namespace {

TEST(MemoryProtectionTest, SealedDataOpensOnlyIntact) {
    Bytes plain = {'p', 'a', 's', 's'};
    auto sealed = SealMemory(plain);
    // For the four-byte plaintext this is 12 + 4 + 16 = 32 bytes.
    EXPECT_EQ(sealed.size(), 12 + plain.size() + 16);
    auto opened = OpenMemory(sealed);
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
    // Each seal uses a fresh nonce.
    EXPECT_NE(SealMemory(plain), sealed);
    sealed[13] ^= 1;
    EXPECT_THROW(OpenMemory(sealed), Error);
    EXPECT_THROW(OpenMemory(Bytes(10)), Error);
}

}  // namespace
}  // namespace zentrika::platform
