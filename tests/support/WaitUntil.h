#pragma once

// The one way tests wait for something to happen: check a condition until it holds or a limit
// passes. The pause between checks starts at 1 ms and doubles up to 20 ms, so a condition that
// holds at once costs nothing and a slow one costs little CPU on a loaded machine.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zentrika::test {

// How long a test waits for something it started to happen: generous, as sanitizer builds on a
// loaded machine are slow. A hang guard, never a measure of speed.
inline constexpr std::chrono::seconds kWaitLimit{30};

// True once `condition()` holds; false when `limit` passed first. The condition is checked one
// last time at the limit, so a condition that became true during the final pause counts.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::steady_clock::duration(std::chrono::milliseconds(1));
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return condition();
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

// True while thread `tid` of this process sleeps in the kernel (in a poll, a lock or a condition
// wait). A test waits for it before acting on a wait that must already be pending, instead of
// sleeping and hoping the other thread got there.
inline bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold spaces.
    const auto end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

}  // namespace zentrika::test
