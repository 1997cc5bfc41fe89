#pragma once

// Text encodings the simulator speaks on the wire beyond the platform's standard Base64: the URL
// form of Base64 (over the platform's codec), RFC 3986 percent-encoding, ISO 8601 instants, and
// case-insensitive JSON member look-up.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

// Percent-encoding is the platform's EscapeDataString and UnescapeDataString
// (platform/UriEscape.h); letter case is compared with platform/AsciiText.h.

namespace zentrika::demo {

// URL alphabet, no padding (RFC 4648 section 5, as JWTs and PKCE use it).
std::string Base64UrlEncode(ByteView bytes);
// Strict: URL alphabet, no padding, no other characters. nullopt when malformed.
std::optional<Bytes> Base64UrlDecode(std::string_view text);

using Clock = std::chrono::system_clock;
// "2025-03-01T10:15:00Z" or, with `zuluSuffix` false, "2025-03-01T10:15:00+00:00".
std::string FormatUtc(Clock::time_point instant, bool zuluSuffix = true);
std::int64_t UnixSeconds(Clock::time_point instant);

// Member of a JSON object matched without regard to ASCII letter case; nullptr when absent.
const nlohmann::json* FindMemberIgnoreCase(const nlohmann::json& object, std::string_view name);

// The text value of a member: nullopt when absent or null; throws std::invalid_argument when
// the member holds anything but a string.
std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view name);

}  // namespace zentrika::demo
