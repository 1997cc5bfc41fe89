#pragma once

// Small text rules on ASCII letters and address text, kept in one place.

#include <string>
#include <string_view>

namespace zentrika {

constexpr char ToLowerAscii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with the ASCII letters A to Z in lower case; every other byte as it is.
inline std::string ToLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ToLowerAscii(c);
    return lower;
}

// Ordinal comparison that ignores the letter case of A to Z only (names of JSON members,
// header values, schemes): no locale, no Unicode case folding.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

// The address without any "/" at its end, so that a path can be appended to it.
constexpr std::string_view WithoutTrailingSlashes(std::string_view address) noexcept {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return address;
}

}  // namespace zentrika
