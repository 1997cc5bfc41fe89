/*
 * Decides whether UTF-8 text holds only white space. It decodes one code point at a time and tests
 * each against the fixed set in IsWhiteSpace. Empty text counts as blank.
 */
#include "agent/api/TextChecks.h"

namespace zentrika::agent {

namespace {

bool IsWhiteSpace(char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool IsBlank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t c = lead;
        // One- to three-byte sequences are decoded. For example, "\xC2\xA0" gives lead bits 0x02,
        // then (0x02 << 6) | 0x20 = 0xA0, which IsWhiteSpace accepts.
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0x80) {
            return false;  // four-byte characters and stray bytes are not white space
        }
        // A sequence cut off by the end of the text, or a following byte that is not of the form
        // 10xxxxxx, makes the text not blank.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!IsWhiteSpace(c)) return false;
        i += length;
    }
    return true;
}

}  // namespace zentrika::agent
