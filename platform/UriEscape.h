#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentrika {

// Escapes a value for a query or a path segment: every byte except the unreserved characters
// of RFC 3986 (A-Z, a-z, 0-9, "-", ".", "_", "~") becomes "%XX" with upper-case hexadecimal
// digits. The text is UTF-8, so a non-ASCII character becomes the escapes of its UTF-8 bytes.
std::string EscapeDataString(std::string_view value);

// The reverse: every "%XX" becomes its byte, everything else stays as it is. None when a "%"
// is not followed by two hexadecimal digits.
std::optional<std::string> UnescapeDataString(std::string_view text);

}  // namespace zentrika
