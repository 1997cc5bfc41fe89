/*
 * Provides the agent's Unicode-aware white-space tests and trimming over UTF-8, and turns the
 * bytes of a text file into UTF-8 according to its byte-order mark. The private helpers scan code
 * points with DecodeUtf8At from either end of the text, and IsBlank and TrimWhiteSpace are built
 * on them. DecodeTextFile tests the marks in a fixed order and picks a decoder.
 */
#include "agent/storage/TextEncoding.h"

#include <cstdint>
#include <initializer_list>

#include "platform/TextCodec.h"

namespace zentrika::agent {
namespace {

using platform::AppendUtf8;
using platform::DecodedCodePoint;
using platform::DecodeUtf8At;
using platform::kReplacementCharacter;

// Length of the white space that ends the text (decoding backwards to a sequence start).
std::size_t TrailingWhiteSpace(std::string_view text) noexcept {
    // Example: for "a" followed by U+00A0 (bytes 61 C2 A0), the walk backs from 2 to 1 over the
    // continuation byte. It decodes U+00A0 of length 2 ending at 3 and moves end to 1. Then it
    // stops at "a" and returns 2.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // The condition end - start < 4 limits the walk to three continuation bytes, the most a
        // sequence has after its lead byte.
        while (start > 0 && end - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const DecodedCodePoint d = DecodeUtf8At(text, start);
        // Trimming stops at a sequence that does not end exactly at `end`, so only well-formed
        // white space is removed.
        if (start + d.length != end || !IsWhiteSpace(d.codePoint)) break;
        end = start;
    }
    return text.size() - end;
}

std::size_t LeadingWhiteSpace(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedCodePoint d = DecodeUtf8At(text, pos);
        if (!IsWhiteSpace(d.codePoint)) break;
        pos += d.length;
    }
    return pos;
}

std::string DecodeUtf32(ByteView bytes, bool bigEndian) {
    std::string out;
    std::size_t i = 0;
    // Only whole four-byte units are decoded. A leftover of one to three bytes becomes a single
    // U+FFFD.
    for (; i + 3 < bytes.size(); i += 4) {
        char32_t cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Example: the little-endian bytes 41 00 00 00 are read from index 3 down to 0, giving
            // U+0041.
            const std::size_t at = bigEndian ? i + k : i + 3 - k;
            cp = (cp << 8) | bytes[at];
        }
        // Values above U+10FFFF and the surrogate range cannot be encoded as UTF-8 and become
        // U+FFFD.
        const bool valid = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        AppendUtf8(valid ? cp : kReplacementCharacter, out);
    }
    if (i < bytes.size()) AppendUtf8(kReplacementCharacter, out);
    return out;
}

bool StartsWith(ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (std::uint8_t b : prefix) {
        if (bytes[i++] != b) return false;
    }
    return true;
}

}  // namespace

bool IsWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool IsBlank(std::string_view utf8) noexcept {
    return LeadingWhiteSpace(utf8) == utf8.size();
}

std::string TrimWhiteSpace(std::string_view utf8) {
    const std::size_t lead = LeadingWhiteSpace(utf8);
    // Text that is all white space returns empty before the trailing scan runs.
    if (lead == utf8.size()) return {};
    utf8.remove_prefix(lead);
    utf8.remove_suffix(TrailingWhiteSpace(utf8));
    return std::string(utf8);
}

std::string DecodeTextFile(ByteView bytes) {
    // UTF-32 LE is tested before UTF-16 LE: its mark begins with the UTF-16 LE one.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) return DecodeUtf32(bytes.subspan(4), false);
    if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) return DecodeUtf32(bytes.subspan(4), true);
    if (StartsWith(bytes, {0xFF, 0xFE})) return platform::Utf16BytesToUtf8(bytes.subspan(2), false);
    if (StartsWith(bytes, {0xFE, 0xFF})) return platform::Utf16BytesToUtf8(bytes.subspan(2), true);
    // After an optional UTF-8 mark, the bytes are copied unchanged and not validated.
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) bytes = bytes.subspan(3);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace zentrika::agent
