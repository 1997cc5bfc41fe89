/*
 * Converts between the URL form of Base64 and the platform's standard codec, formats instants as
 * UTC text and Unix seconds, and looks up JSON members without regard to ASCII letter case.
 */
#include "tools/demo-service/Encoding.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "platform/AsciiText.h"
#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::demo {

// Standard Base64 with the trailing = removed and + and / replaced by - and _.
std::string Base64UrlEncode(ByteView bytes) {
    std::string text = crypto::Base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// A length of 1 modulo 4, such as 5 characters, is never valid Base64 even without padding, so it
// is rejected before decoding.
std::optional<Bytes> Base64UrlDecode(std::string_view text) {
    // Only the URL alphabet; the platform's strict decoder checks the rest once the text is in
    // the standard form.
    if (text.find_first_of("+/=") != std::string_view::npos || text.size() % 4 == 1)
        return std::nullopt;
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Pads to a multiple of four: 6 characters get (4 - 2) % 4 = 2 equals signs, 8 get none.
    standard.append((4 - standard.size() % 4) % 4, '=');
    try {
        return crypto::Base64Decode(standard);
    } catch (const Error&) {
        // Decoder errors become nullopt instead of propagating.
        return std::nullopt;
    }
}

std::string FormatUtc(Clock::time_point instant, bool zuluSuffix) {
    std::time_t seconds = Clock::to_time_t(instant);
    std::tm parts{};
    // gmtime_r yields the calendar fields in UTC, whatever the local time zone.
    gmtime_r(&seconds, &parts);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(buffer) + (zuluSuffix ? "Z" : "+00:00");
}

std::int64_t UnixSeconds(Clock::time_point instant) {
    // duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
}

const nlohmann::json* FindMemberIgnoreCase(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // An exact match wins over a case-insensitive one; otherwise the first matching key in the
    // object's iteration order is returned.
    auto exact = object.find(std::string(name));
    if (exact != object.end()) return &*exact;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (EqualsIgnoreAsciiCase(it.key(), name)) return &it.value();
    }
    return nullptr;
}

std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* member = FindMemberIgnoreCase(object, name);
    if (member == nullptr || member->is_null()) return std::nullopt;
    if (!member->is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
    return member->get<std::string>();
}

}  // namespace zentrika::demo
