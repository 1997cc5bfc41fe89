#pragma once

#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"
#include "platform/TextCodec.h"

namespace zentrika::agent {

// White space as the agent's blank checks and trimming understand it: the Unicode white-space
// characters (tab to carriage return, space, U+0085, U+00A0, the Unicode space, line and
// paragraph separators).
bool IsWhiteSpace(char32_t codePoint) noexcept;

// True when the UTF-8 text is empty or consists of white space only.
bool IsBlank(std::string_view utf8) noexcept;

// The UTF-8 text without white space at either end.
std::string TrimWhiteSpace(std::string_view utf8);

// True when the text is well-formed UTF-8 (no overlong forms, no encoded surrogates).
using platform::IsValidUtf8;

// The bytes of a text file as UTF-8: UTF-8 unless a byte-order mark says UTF-16 or UTF-32
// (either byte order); a UTF-8 byte-order mark is dropped. Malformed UTF-16 or UTF-32 units
// become U+FFFD; UTF-8 is passed through as it is.
std::string DecodeTextFile(ByteView bytes);

}  // namespace zentrika::agent
