/*
 * Tests the UTF-8 and UTF-16 conversions at code-point boundaries and on malformed input, where
 * each bad unit becomes U+FFFD. Each conversion is run on plain strings and on the templated
 * secure containers, which must be sized exactly once. UTF-16 byte input is fed in both byte
 * orders through the two local encoders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SecureBuffer.h"
#include "platform/TextCodec.h"

namespace zentrika::platform {
namespace {

// Low byte first: the unit 0x00D1 becomes D1 00.
Bytes Utf16Le(std::u16string_view units) {
    Bytes bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// High byte first: the unit 0x00D1 becomes 00 D1.
Bytes Utf16Be(std::u16string_view units) {
    Bytes bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    }
    return bytes;
}

// The pairs straddle each length change; for example, 0x7F is the last one-byte value and 0x80 the
// first two-byte one, up to 0x10FFFF, the last code point.
TEST(TextCodecTest, AppendUtf8WritesEachLengthAtItsBoundaries) {
    const struct {
        char32_t codePoint;
        std::string utf8;
    } cases[] = {
        {U'\0', std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string text = "x";
        AppendUtf8(c.codePoint, text);
        EXPECT_EQ(text, "x" + c.utf8) << std::hex << static_cast<std::uint32_t>(c.codePoint);
        // Utf8Length must predict the number of bytes AppendUtf8 writes.
        EXPECT_EQ(Utf8Length(c.codePoint), c.utf8.size());

        SecureBytes bytes;
        AppendUtf8(c.codePoint, bytes);
        EXPECT_EQ(bytes, ToSecure(AsBytes(c.utf8)));
    }
}

TEST(TextCodecTest, DecodeUtf8AtReturnsCodePointAndLengthOrOneReplacedByte) {
    const struct {
        std::string text;
        char32_t codePoint;
        std::size_t length;
    } cases[] = {
        {"A", U'A', 1},
        {"\xC3\xB1", 0xF1, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x94\x91", 0x1F511, 4},
        {"\xC0\xAF", kReplacementCharacter, 1},          // overlong
        {"\xE0\x80\xAF", kReplacementCharacter, 1},      // overlong
        {"\xED\xA0\x80", kReplacementCharacter, 1},      // encoded surrogate
        {"\xF4\x90\x80\x80", kReplacementCharacter, 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", kReplacementCharacter, 1},  // invalid lead
        {"\x80", kReplacementCharacter, 1},              // stray continuation
        {"\xE2\x82", kReplacementCharacter, 1},          // truncated
        {"\xE2\x41\x41", kReplacementCharacter, 1},      // broken continuation
        {"\xEF\xBF\xBD", kReplacementCharacter, 3},      // a real U+FFFD
    };
    for (const auto& c : cases) {
        const DecodedCodePoint d = DecodeUtf8At(c.text, 0);
        EXPECT_EQ(d.codePoint, c.codePoint) << c.text;
        EXPECT_EQ(d.length, c.length) << c.text;
        // Text is invalid exactly when it decodes as a one-byte replacement; a real U+FFFD has
        // length 3 and is valid.
        EXPECT_EQ(IsValidUtf8(c.text), !(c.codePoint == kReplacementCharacter && c.length == 1))
            << c.text;
    }
    // Decoding starts at the given offset, here past "ab".
    EXPECT_EQ(DecodeUtf8At("ab\xC3\xB1", 2).codePoint, 0xF1u);
    EXPECT_TRUE(IsValidUtf8(""));
}

TEST(TextCodecTest, Utf16ToUtf8JoinsPairsAndReplacesUnpairedSurrogates) {
    const struct {
        std::u16string units;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"key-\u00D1", "key-\xC3\x91"},
        {u"\U0001F511", "\xF0\x9F\x94\x91"},
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + u"a",
         "\xEF\xBF\xBD"
         "a"},
        {std::u16string{char16_t(0xD83D), u'a'},
         "\xEF\xBF\xBD"
         "a"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.units), c.utf8);
        const SecureBytes secure = Utf16ToUtf8<SecureBytes>(c.units);
        EXPECT_EQ(secure, ToSecure(AsBytes(c.utf8)));
        EXPECT_EQ(secure.capacity(), secure.size());  // sized once, never regrown

        // The same units are fed as bytes; the flag selects big-endian order.
        EXPECT_EQ(Utf16BytesToUtf8(Utf16Le(c.units), false), c.utf8);
        EXPECT_EQ(Utf16BytesToUtf8(Utf16Be(c.units), true), c.utf8);
    }
}

TEST(TextCodecTest, Utf16BytesReplaceAnOddTrailingByte) {
    // The pair 'A', 0 is U+0041, and the lone trailing byte becomes U+FFFD.
    EXPECT_EQ(Utf16BytesToUtf8(Bytes{'A', 0, 'B'}, false), "A\xEF\xBF\xBD");
    EXPECT_EQ(Utf16BytesToUtf8(Bytes{0, 'A', 0}, true), "A\xEF\xBF\xBD");
    EXPECT_EQ(Utf16BytesToUtf8(Bytes{0x41}, false), "\xEF\xBF\xBD");
}

// Since DecodeUtf8At rejects one byte at a time, a bad sequence yields one U+FFFD per byte;
// "\xE2\x82" gives two and "\xED\xA0\x80" gives three.
TEST(TextCodecTest, Utf8ToUtf16ReplacesEachMalformedByte) {
    const struct {
        std::string utf8;
        std::u16string units;
    } cases[] = {
        {"", u""},
        {"cert-\xC3\x91", u"cert-\u00D1"},
        {"\xF0\x9F\x94\x91", u"\U0001F511"},
        {"a\xC0\xAF"
         "b",
         u"a\uFFFD\uFFFDb"},
        {"\xE2\x82", u"\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.units) << c.utf8;
        using SecureUnits = std::vector<char16_t, WipingAllocator<char16_t>>;
        const SecureUnits secure = Utf8ToUtf16<SecureUnits>(c.utf8);
        EXPECT_EQ(std::u16string(secure.begin(), secure.end()), c.units);
        EXPECT_EQ(secure.capacity(), secure.size());
    }
}

// The ends of each range, leaving out the surrogate block D800 to DFFF, which has no valid UTF-8
// form. Values from 0x10000 up become surrogate pairs in UTF-16.
TEST(TextCodecTest, RoundTripsEveryScalarValueRange) {
    std::u16string units;
    for (char32_t cp :
         {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string utf8;
        AppendUtf8(cp, utf8);
        units += Utf8ToUtf16(utf8);
    }
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(units)), units);
}

}  // namespace
}  // namespace zentrika::platform
