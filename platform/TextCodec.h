#pragma once

// Conversions between UTF-8 and UTF-16 shared by the agent, the server side of the pipe and the
// tools. Every conversion writes into a container of the caller's choice, so text that holds a
// secret can go straight into a wiping buffer (SecureBytes, a vector with WipingAllocator).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zentrika::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedCodePoint {
    char32_t codePoint;
    std::size_t length;  // bytes consumed
};

// Decodes the UTF-8 sequence that starts at `pos` (which must be inside the text). A malformed
// sequence (overlong form, encoded surrogate, above U+10FFFF, truncated, stray continuation
// byte) yields U+FFFD and consumes one byte.
DecodedCodePoint DecodeUtf8At(std::string_view text, std::size_t pos) noexcept;

// True when the text is well-formed UTF-8 (no overlong forms, no encoded surrogates).
bool IsValidUtf8(std::string_view utf8) noexcept;

constexpr bool IsHighSurrogate(char16_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char16_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Bytes the code point takes in UTF-8.
constexpr std::size_t Utf8Length(char32_t codePoint) noexcept {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF) to a container of bytes or chars.
template <class Out>
void AppendUtf8(char32_t codePoint, Out& out) {
    using Unit = typename Out::value_type;
    const auto unit = [](char32_t v) { return static_cast<Unit>(v); };
    switch (Utf8Length(codePoint)) {
        case 1:
            out.push_back(unit(codePoint));
            break;
        case 2:
            out.push_back(unit(0xC0 | (codePoint >> 6)));
            out.push_back(unit(0x80 | (codePoint & 0x3F)));
            break;
        case 3:
            out.push_back(unit(0xE0 | (codePoint >> 12)));
            out.push_back(unit(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(unit(0x80 | (codePoint & 0x3F)));
            break;
        default:
            out.push_back(unit(0xF0 | (codePoint >> 18)));
            out.push_back(unit(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(unit(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(unit(0x80 | (codePoint & 0x3F)));
            break;
    }
}

// Calls `onCodePoint` with each code point of `count` UTF-16 units read through `unitAt(i)`: a
// surrogate pair becomes one code point, an unpaired surrogate becomes U+FFFD.
template <class UnitAt, class OnCodePoint>
void ForEachUtf16CodePoint(std::size_t count, UnitAt unitAt, OnCodePoint onCodePoint) {
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = unitAt(i);
        if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(unitAt(i + 1))) {
            const char16_t low = unitAt(++i);
            onCodePoint(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                        (static_cast<char32_t>(low) - 0xDC00));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            onCodePoint(kReplacementCharacter);
        } else {
            onCodePoint(static_cast<char32_t>(unit));
        }
    }
}

// UTF-16 units to UTF-8 (an unpaired surrogate becomes U+FFFD). The result is sized before it
// is filled, so the text never passes through memory that is freed without being wiped.
template <class Out = std::string>
Out Utf16ToUtf8(std::u16string_view units) {
    const auto unitAt = [&](std::size_t i) { return units[i]; };
    std::size_t length = 0;
    ForEachUtf16CodePoint(units.size(), unitAt, [&](char32_t c) { length += Utf8Length(c); });
    Out out;
    out.reserve(length);
    ForEachUtf16CodePoint(units.size(), unitAt, [&](char32_t c) { AppendUtf8(c, out); });
    return out;
}

// UTF-16 bytes in the given byte order to UTF-8. An unpaired surrogate and an odd trailing byte
// each become U+FFFD.
template <class Out = std::string>
Out Utf16BytesToUtf8(ByteView bytes, bool bigEndian) {
    const auto unitAt = [&](std::size_t i) {
        const std::uint8_t first = bytes[2 * i], second = bytes[2 * i + 1];
        return static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    Out out;
    out.reserve(bytes.size());
    ForEachUtf16CodePoint(bytes.size() / 2, unitAt, [&](char32_t c) { AppendUtf8(c, out); });
    if (bytes.size() % 2 != 0) AppendUtf8(kReplacementCharacter, out);
    return out;
}

// UTF-8 to UTF-16 units; a malformed sequence becomes U+FFFD (one per byte it skips). The
// result is sized before it is filled, as above.
template <class Out = std::u16string>
Out Utf8ToUtf16(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const DecodedCodePoint d = DecodeUtf8At(utf8, pos);
        units += d.codePoint >= 0x10000 ? 2 : 1;
        pos += d.length;
    }
    Out out;
    out.reserve(units);
    for (std::size_t pos = 0; pos < utf8.size();) {
        const DecodedCodePoint d = DecodeUtf8At(utf8, pos);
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

}  // namespace zentrika::platform
