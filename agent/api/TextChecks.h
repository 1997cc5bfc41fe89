#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrika::agent {

// True when the UTF-8 text is empty or made only of white space (Unicode White_Space: ASCII
// spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsBlank(std::string_view text);
inline bool IsBlank(const std::string& text) {
    return IsBlank(std::string_view(text));
}
inline bool IsBlank(const char* text) {
    return IsBlank(std::string_view(text));
}
// Absent text counts as blank.
inline bool IsBlank(const std::optional<std::string>& text) {
    return !text || IsBlank(*text);
}

}  // namespace zentrika::agent
