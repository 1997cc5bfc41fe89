#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/storage/TextEncoding.h"
#include "platform/SecretString.h"

namespace zentrika::agent {

// Blank checks of the API client: the white-space rule is the one of agent/storage (Unicode
// White_Space); these overloads add the forms the records use. Absent text counts as blank.
inline bool IsBlank(const std::string& text) { return IsBlank(std::string_view(text)); }
inline bool IsBlank(const char* text) { return IsBlank(std::string_view(text)); }
inline bool IsBlank(const std::optional<std::string>& text) {
    return !text || IsBlank(std::string_view(*text));
}
inline bool IsBlank(const SecretString& text) { return IsBlank(text.view()); }
inline bool IsBlank(const std::optional<SecretString>& text) {
    return !text || IsBlank(text->view());
}

}  // namespace zentrika::agent
