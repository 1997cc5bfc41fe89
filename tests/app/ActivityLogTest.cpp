// The activity log on its own: newest first, bounded, cleared, and told about from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/ActivityLog.h"

namespace zentrika::test {
namespace {

using agent::ActivityLog;
using agent::KeyActivity;
using agent::KeyActivityKind;
using agent::KeyActivityOutcome;

KeyActivity Entry(int n) {
    return {std::chrono::system_clock::time_point(std::chrono::seconds(n)), "programa",
            "cert-" + std::to_string(n), KeyActivityKind::Signature, KeyActivityOutcome::Served};
}

TEST(ActivityLogTest, KeepsTheNewestTwoHundredNewestFirst) {
    ActivityLog log;
    for (int n = 1; n <= 205; ++n) log.Record(Entry(n));
    const std::vector<KeyActivity> recent = log.Recent();
    ASSERT_EQ(recent.size(), ActivityLog::kCapacity);
    ASSERT_EQ(ActivityLog::kCapacity, 200u);
    EXPECT_EQ(recent.front().certificate, "cert-205");
    EXPECT_EQ(recent.back().certificate, "cert-6");
}

TEST(ActivityLogTest, ChangesAreToldFromTheRecordingThreadAndClearEmpties) {
    ActivityLog log;
    std::atomic<int> told{0};
    QObject::connect(&log, &ActivityLog::changed, [&] { ++told; });

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&log, t] {
            for (int n = 0; n < 25; ++n) log.Record(Entry(t * 100 + n));
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(log.Recent().size(), 100u);
    EXPECT_EQ(told.load(), 100);

    log.Clear();
    EXPECT_TRUE(log.Recent().empty());
    EXPECT_EQ(told.load(), 101);
    log.Clear();  // nothing left: nothing to tell
    EXPECT_EQ(told.load(), 101);
}

}  // namespace
}  // namespace zentrika::test
