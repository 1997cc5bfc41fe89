/*
 * Percent-encodes bytes for URIs and turns such escapes back into bytes, without checking that the
 * decoded bytes form UTF-8.
 */
#include "platform/UriEscape.h"

namespace zentrika {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string EscapeDataString(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Unsigned, so that a byte above 0x7F gives a digit index from 0 to 15 instead of a
        // negative one.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            // Example: a space, 0x20, becomes '%', kHex[2] and kHex[0], which is "%20".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> UnescapeDataString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The two digits must sit at i+1 and i+2, so a '%' in the last or second-to-last position
        // fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Digits of either case are accepted, so "%2f" and "%2F" both give '/'.
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment then moves past the escape.
        i += 2;
    }
    return out;
}

}  // namespace zentrika
