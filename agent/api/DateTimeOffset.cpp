/*
 * Converts between DateTimeOffset and ISO 8601 text at 100 ns resolution. Formatting shifts the
 * UTC instant by the kept offset to get the wall-clock reading. It then writes the date, the time,
 * a trimmed fraction and the offset. Parsing reads the date, an optional time and an optional
 * offset with small readers that advance one shared position. It falls back to this machine's
 * local offset when none is written, and rejects any value whose UTC instant falls outside the
 * years 1 to 9999.
 */
#include "agent/api/DateTimeOffset.h"

#include <cstdio>
#include <ctime>

namespace zentrika::agent {

namespace {

using namespace std::chrono;

// The last 100 ns tick of 9999-12-31, the upper bound ParseIso8601 accepts.
constexpr DateTimeOffset::Instant kMaxInstant =
    time_point_cast<DateTimeOffset::Ticks>(sys_days{year{10000} / January / 1}) -
    DateTimeOffset::Ticks{1};
// Offsets beyond plus or minus 14:00 are rejected when parsing.
constexpr minutes kMaxOffset = hours{14};

// Reads exactly `count` decimal digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // Fails without reading when fewer than count characters remain. On a non-digit, pos is left
    // unchanged.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// The offset this machine's local time zone has at the given wall-clock reading.
std::optional<minutes> LocalOffsetAt(const year_month_day& date, seconds timeOfDay) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    const hh_mm_ss<seconds> hms{timeOfDay};
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // -1 lets mktime decide whether daylight saving applies at that reading, so the offset matches
    // the season.
    tm.tm_isdst = -1;
    const std::time_t utc = std::mktime(&tm);
    // mktime signals failure with -1.
    if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime fills tm_gmtoff (seconds east of UTC, a glibc and BSD extension). Example: 7200 gives
    // +120 minutes.
    return minutes{tm.tm_gmtoff / 60};
}

}  // namespace

DateTimeOffset DateTimeOffset::UtcNow() {
    return DateTimeOffset(time_point_cast<Ticks>(system_clock::now()));
}

std::string DateTimeOffset::ToIso8601() const {
    // Example: 08:15 UTC kept with offset +02:00 is written 10:15+02:00.
    const Instant clock = utc_ + offset_;  // the wall-clock reading at the kept offset
    const sys_days day = floor<days>(clock);
    const year_month_day date{day};
    // floor rather than truncation keeps readings before 1970 in the right day.
    const Ticks sinceMidnight = clock - day;
    const hh_mm_ss<Ticks> hms{sinceMidnight};
    const long long fraction = hms.subseconds().count();

    char buffer[64];
    int length = std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
        static_cast<int>(hms.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(length));
    // Example: 1500000 ticks gives ".1500000", trimmed to ".15". A non-zero fraction always keeps
    // one non-zero digit, so trimming stops before the dot.
    if (fraction != 0) {
        std::snprintf(buffer, sizeof buffer, ".%07lld", fraction);
        std::string digits(buffer);
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    const long long offsetMinutes = offset_.count();
    // Sign and magnitude are formatted separately. Otherwise -90 minutes would come out as
    // "-01:-30" instead of "-01:30".
    const long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    length = std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+',
                           magnitude / 60, magnitude % 60);
    out.append(buffer, static_cast<std::size_t>(length));
    return out;
}

std::optional<DateTimeOffset> DateTimeOffset::ParseIso8601(std::string_view text) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0;
    if (!ReadDigits(text, pos, 4, y) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, mo) ||
        !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, d)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // ok() rejects dates such as 2023-02-30 or month 13. Year 0 passes ok(), so it is excluded
    // explicitly.
    if (y < 1 || !date.ok()) return std::nullopt;

    Ticks timeOfDay{0};
    // A bare date means midnight.
    if (pos < text.size()) {
        int h = 0, mi = 0, s = 0;
        if (!Expect(text, pos, 'T') || !ReadDigits(text, pos, 2, h) || !Expect(text, pos, ':') ||
            !ReadDigits(text, pos, 2, mi)) {
            return std::nullopt;
        }
        // Seconds are optional, so "T10:15" is valid.
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!ReadDigits(text, pos, 2, s)) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t digits = 0;
                long long fraction = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    // 100 ns resolution: further digits are dropped.
                    if (digits < 7) fraction = fraction * 10 + (text[pos] - '0');
                    ++digits;
                    ++pos;
                }
                // A dot with no digits is malformed.
                if (digits == 0) return std::nullopt;
                for (std::size_t i = digits; i < 7; ++i) fraction *= 10;
                timeOfDay += Ticks{fraction};
            }
        }
        // Hour 24 and second 60 are rejected.
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
        timeOfDay += hours{h} + minutes{mi} + seconds{s};
    }

    std::optional<minutes> offset;
    if (pos < text.size()) {
        const char sign = text[pos++];
        if (sign == 'Z') {
            offset = minutes{0};
        } else if (sign == '+' || sign == '-') {
            int oh = 0, om = 0;
            if (!ReadDigits(text, pos, 2, oh)) return std::nullopt;
            // "+05" alone is accepted as +05:00. If more text follows, it must be ":mm".
            if (pos < text.size()) {
                if (!Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om)) return std::nullopt;
            }
            if (om > 59) return std::nullopt;
            offset = (sign == '-' ? -1 : 1) * (hours{oh} + minutes{om});
            if (*offset > kMaxOffset || *offset < -kMaxOffset) return std::nullopt;
        } else {
            return std::nullopt;
        }
        // Nothing may follow the offset, so a trailing "Z" or space is rejected.
        if (pos != text.size()) return std::nullopt;
    }

    const Instant clock = time_point_cast<Ticks>(sys_days{date}) + timeOfDay;
    if (!offset) {
        // Looked up at the whole-second reading; the fraction never changes the offset.
        offset = LocalOffsetAt(date, floor<seconds>(timeOfDay));
        if (!offset) return std::nullopt;
    }
    // Example: 10:15+02:00 gives 08:15 UTC. The range is checked on the UTC instant, so
    // 0001-01-01T00:30+01:00 is refused.
    const Instant utc = clock - *offset;
    if (utc < kMinInstant || utc > kMaxInstant) return std::nullopt;
    return DateTimeOffset(utc, *offset);
}

}  // namespace zentrika::agent
