#pragma once

#include <chrono>
#include <mutex>

namespace zentrika::demo {

// The simulator's notion of "now" for token, refresh-token, ID-token and code expiry. The real
// clock by default; a controlled clock stands still at the instant of start and moves only when
// a test advances it, so expiry is reached exactly when the test says and never by accident.
class ServiceClock {
public:
    using Clock = std::chrono::system_clock;

    explicit ServiceClock(bool controlled, Clock::time_point start = Clock::now())
        : controlled_(controlled), now_(start) {}

    bool Controlled() const { return controlled_; }

    Clock::time_point Now() const {
        if (!controlled_) return Clock::now();
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Moves a controlled clock forward; returns the new instant. Refused (std::logic_error) on
    // the real clock, which no test may move.
    Clock::time_point Advance(std::chrono::milliseconds by);

private:
    const bool controlled_;
    mutable std::mutex mutex_;
    Clock::time_point now_;
};

}  // namespace zentrika::demo
