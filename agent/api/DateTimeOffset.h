#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace zentrika::agent {

// A point in time together with the UTC offset it was written with, as the service's date-times
// are: read, compared by instant, written back. The offset is kept so a value is written as it
// was received, but equality and ordering use the instant only: 10:15+02:00 and 08:15Z are
// equal. A std::chrono time point of 100 ns resolution, which covers the years 1 to 9999.
class DateTimeOffset {
public:
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    using Instant = std::chrono::time_point<std::chrono::system_clock, Ticks>;

    // 0001-01-01T00:00:00+00:00, the default of every date-time member.
    static constexpr Instant kMinInstant = std::chrono::time_point_cast<Ticks>(
        std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1});

    constexpr DateTimeOffset() = default;
    constexpr explicit DateTimeOffset(Instant utc, std::chrono::minutes offset = {})
        : utc_(utc), offset_(offset) {}

    static DateTimeOffset UtcNow();

    // The instant, in UTC.
    constexpr Instant UtcInstant() const { return utc_; }
    constexpr std::chrono::minutes Offset() const { return offset_; }

    friend constexpr bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) {
        return a.utc_ == b.utc_;
    }
    friend constexpr std::strong_ordering operator<=>(const DateTimeOffset& a,
                                                      const DateTimeOffset& b) {
        return a.utc_ <=> b.utc_;
    }
    template <class Rep, class Period>
    friend constexpr DateTimeOffset operator+(const DateTimeOffset& a,
                                              std::chrono::duration<Rep, Period> d) {
        return DateTimeOffset(a.utc_ + std::chrono::duration_cast<Ticks>(d), a.offset_);
    }

    // "YYYY-MM-DDThh:mm:ss[.fffffff]+hh:mm" at the kept offset (fraction only when not zero;
    // "+00:00" for offset zero).
    std::string ToIso8601() const;

    // ISO 8601 extended form: "YYYY-MM-DD", optionally "Thh:mm[:ss[.fraction]]", then "Z" or
    // "+hh:mm"/"-hh:mm". A date-time without an offset is a local time of this machine (its
    // offset at that time is kept). Anything else, or a value outside the years 1 to 9999,
    // gives no value.
    static std::optional<DateTimeOffset> ParseIso8601(std::string_view text);

private:
    Instant utc_ = kMinInstant;
    std::chrono::minutes offset_{0};
};

}  // namespace zentrika::agent
