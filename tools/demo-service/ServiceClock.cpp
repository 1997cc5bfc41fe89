/*
 * Moves a controlled clock forward under the mutex that Now also takes, refusing the real clock
 * and negative steps before the instant changes.
 */
#include "tools/demo-service/ServiceClock.h"

#include <stdexcept>

namespace zentrika::demo {

ServiceClock::Clock::time_point ServiceClock::Advance(std::chrono::milliseconds by) {
    if (!controlled_) throw std::logic_error("the clock is not controlled (--controlled-clock)");
    if (by.count() < 0) throw std::invalid_argument("the clock only moves forward");
    std::lock_guard lock(mutex_);
    now_ += by;
    return now_;
}

}  // namespace zentrika::demo
