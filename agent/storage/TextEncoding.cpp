#include "agent/storage/TextEncoding.h"

#include <cstdint>
#include <initializer_list>

namespace zentrika::agent {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;
    std::size_t length;  // bytes consumed
};

// Decodes the UTF-8 sequence at `pos`; a malformed one yields U+FFFD and consumes one byte.
Decoded DecodeUtf8At(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (pos + length > text.size()) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {kReplacement, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {value, length};
}

// Length of the white space that ends the text (decoding backwards to a sequence start).
std::size_t TrailingWhiteSpace(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = DecodeUtf8At(text, start);
        if (start + d.length != end || !IsWhiteSpace(d.codePoint)) break;
        end = start;
    }
    return text.size() - end;
}

std::size_t LeadingWhiteSpace(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = DecodeUtf8At(text, pos);
        if (!IsWhiteSpace(d.codePoint)) break;
        pos += d.length;
    }
    return pos;
}

void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string DecodeUtf16(ByteView bytes, bool bigEndian) {
    const auto unit = [&](std::size_t i) -> char16_t {
        const std::uint8_t a = bytes[i], b = bytes[i + 1];
        return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    std::string out;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00), out);
                i += 2;
                continue;
            }
        }
        AppendUtf8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, out);
    }
    if (i < bytes.size()) AppendUtf8(kReplacement, out);  // odd trailing byte
    return out;
}

std::string DecodeUtf32(ByteView bytes, bool bigEndian) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 < bytes.size(); i += 4) {
        char32_t cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = bigEndian ? i + k : i + 3 - k;
            cp = (cp << 8) | bytes[at];
        }
        const bool valid = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        AppendUtf8(valid ? cp : kReplacement, out);
    }
    if (i < bytes.size()) AppendUtf8(kReplacement, out);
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
    if (lead == utf8.size()) return {};
    utf8.remove_prefix(lead);
    utf8.remove_suffix(TrailingWhiteSpace(utf8));
    return std::string(utf8);
}

bool IsValidUtf8(std::string_view utf8) noexcept {
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = DecodeUtf8At(utf8, pos);
        if (d.codePoint == kReplacement && d.length == 1) return false;
        pos += d.length;
    }
    return true;
}

SecureUtf16 Utf8ToSecureUtf16(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = DecodeUtf8At(utf8, pos);
        units += d.codePoint >= 0x10000 ? 2 : 1;
        pos += d.length;
    }
    SecureUtf16 out;
    out.reserve(units);
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = DecodeUtf8At(utf8, pos);
        if (d.codePoint >= 0x10000) {
            const char32_t v = d.codePoint - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.codePoint));
        }
        pos += d.length;
    }
    return out;
}

std::string DecodeTextFile(ByteView bytes) {
    // UTF-32 LE is tested before UTF-16 LE: its mark begins with the UTF-16 LE one.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) return DecodeUtf32(bytes.subspan(4), false);
    if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) return DecodeUtf32(bytes.subspan(4), true);
    if (StartsWith(bytes, {0xFF, 0xFE})) return DecodeUtf16(bytes.subspan(2), false);
    if (StartsWith(bytes, {0xFE, 0xFF})) return DecodeUtf16(bytes.subspan(2), true);
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) bytes = bytes.subspan(3);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace zentrika::agent
