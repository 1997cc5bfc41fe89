#include "agent/keys/PasswordText.h"

#include "agent/storage/TextEncoding.h"

namespace zentrika::agent {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Calls `emit` with each code point of the units.
template <class Emit>
void ForEachCodePoint(std::u16string_view units, Emit emit) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
            emit(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            emit(kReplacement);
        } else {
            emit(char32_t(unit));
        }
    }
}

std::size_t Utf8Length(char32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

}  // namespace

SecureBytes EncodeUtf8(std::u16string_view units) {
    std::size_t length = 0;
    ForEachCodePoint(units, [&](char32_t c) { length += Utf8Length(c); });
    SecureBytes out;
    out.reserve(length);
    ForEachCodePoint(units, [&](char32_t c) {
        switch (Utf8Length(c)) {
            case 1:
                out.push_back(static_cast<std::uint8_t>(c));
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
                out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
                break;
            case 3:
                out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
                out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
                break;
            default:
                out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
                out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
                out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
                break;
        }
    });
    return out;
}

SecureBytes ReadUtf8(const ProtectedString& text) {
    SecureBytes utf8;
    text.WithPlain([&](std::u16string_view units) { utf8 = EncodeUtf8(units); });
    return utf8;
}

std::shared_ptr<ProtectedString> MakeProtectedString(std::string_view utf8) {
    const SecureUtf16 units = Utf8ToSecureUtf16(utf8);
    auto text = ProtectedString::Create();
    for (const char16_t unit : units) text->AppendChar(unit);
    text->MakeReadOnly();
    return text;
}

}  // namespace zentrika::agent
