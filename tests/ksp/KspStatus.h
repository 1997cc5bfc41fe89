#pragma once

// Status codes compare as hexadecimal text, so a failure shows 0x80090027 rather than a
// negative decimal.

#include <cstdio>
#include <string>

#include "platform/cng/NCrypt.h"

namespace zentrika::test::ksp {

inline std::string Hex(SECURITY_STATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace zentrika::test::ksp

#define EXPECT_STATUS(expression, expected) \
    EXPECT_EQ(::zentrika::test::ksp::Hex(expression), ::zentrika::test::ksp::Hex(expected))
#define ASSERT_STATUS(expression, expected) \
    ASSERT_EQ(::zentrika::test::ksp::Hex(expression), ::zentrika::test::ksp::Hex(expected))
