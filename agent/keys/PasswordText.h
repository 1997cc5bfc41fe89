#pragma once

#include <string_view>

#include "agent/keys/ProtectedString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// UTF-8 bytes of UTF-16 code units; an unpaired surrogate becomes U+FFFD. Sized before it is
// filled, so the bytes never pass through memory that is freed unwiped.
SecureBytes EncodeUtf8(std::u16string_view units);

// The UTF-8 bytes of a protected string: read out into a temporary plain buffer that is wiped
// as soon as the bytes are made.
SecureBytes ReadUtf8(const ProtectedString& text);

// A new read-only protected string holding the UTF-16 code units of the UTF-8 text (a
// malformed sequence becomes U+FFFD).
std::shared_ptr<ProtectedString> MakeProtectedString(std::string_view utf8);

}  // namespace zentrika::agent
