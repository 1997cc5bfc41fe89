// Percent-encoding of query values and path segments, and its reverse.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/UriEscape.h"

namespace zentrika {
namespace {

TEST(UriEscapeTest, EscapesEverythingButTheUnreservedCharactersAndDecodesBack) {
    const struct {
        std::string plain;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c/d?e=f&g#h%", "a%20b%2Bc%2Fd%3Fe%3Df%26g%23h%25"},
        {"compañía", "compa%C3%B1%C3%ADa"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapeDataString(c.plain), c.escaped);
        EXPECT_EQ(UnescapeDataString(c.escaped), c.plain);
    }
    // Lower-case digits and a "+" (which stays a "+") are read as well.
    EXPECT_EQ(UnescapeDataString("%c3%b1+x"), "ñ+x");
}

TEST(UriEscapeTest, AnEscapeWithoutTwoHexadecimalDigitsIsRefused) {
    for (const char* text : {"%", "%4", "a%4", "%G0", "%0G", "abc%", "%%41"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(UnescapeDataString(text), std::nullopt);
    }
}

}  // namespace
}  // namespace zentrika
