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

// The timestamp is n seconds after the epoch and the certificate is "cert-n", so the recording
// order shows in the results.
KeyActivity Entry(int n) {
    return {std::chrono::system_clock::time_point(std::chrono::seconds(n)), "programa",
            "cert-" + std::to_string(n), KeyActivityKind::Signature, KeyActivityOutcome::Served};
}

TEST(ActivityLogTest, KeepsTheNewestTwoHundredNewestFirst) {
    ActivityLog log;
    // 205 records into a capacity of 200 drop the five oldest, cert-1 to cert-5. That leaves
    // cert-205 first and cert-6 last.
    for (int n = 1; n <= 205; ++n) log.Record(Entry(n));
    const std::vector<KeyActivity> recent = log.Recent();
    ASSERT_EQ(recent.size(), ActivityLog::kCapacity);
    ASSERT_EQ(ActivityLog::kCapacity, 200u);
    EXPECT_EQ(recent.front().certificate, "cert-205");
    EXPECT_EQ(recent.back().certificate, "cert-6");
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(ActivityLogTest, KeepsLongKeyNamesAndProgramsCutWithAnEllipsis) {
    const std::string ellipsis = "\u2026";
    const std::string path = "/usr/bin/" + std::string(300, 'p') + "/firma (4242)";
    // A key name over the limit keeps its first kKeyNameLimit-1 characters plus an ellipsis. A
    // long program keeps its tail, where the process number sits, behind an ellipsis. Two hundred
    // "ñ" take 400 bytes, so the limits count characters, not bytes.
    const struct {
        const char* name;
        std::string certificate, program;
        std::string expectedCertificate, expectedProgram;
    } cases[] = {
        {"within the bounds", std::string(ActivityLog::kKeyNameLimit, 'k'), "/usr/bin/ssh (7)",
         std::string(ActivityLog::kKeyNameLimit, 'k'), "/usr/bin/ssh (7)"},
        {"a 20 000-character key name, a long path",
         std::string(20'000, 'k'), path,
         std::string(ActivityLog::kKeyNameLimit - 1, 'k') + ellipsis,
         ellipsis + path.substr(path.size() - (ActivityLog::kProgramLimit - 1))},
        // Two bytes a character: cut between characters, never inside one.
        {"accented letters", Repeat("\u00f1", 200), "", Repeat("\u00f1", ActivityLog::kKeyNameLimit - 1) + ellipsis,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityLog log;
        log.Record({std::chrono::system_clock::now(), c.program, c.certificate,
                    KeyActivityKind::Signature, KeyActivityOutcome::Refused});
        const KeyActivity kept = log.Recent().front();
        EXPECT_EQ(kept.certificate, c.expectedCertificate);
        EXPECT_EQ(kept.program, c.expectedProgram);
    }
}

TEST(ActivityLogTest, ChangesAreToldFromTheRecordingThreadAndClearEmpties) {
    ActivityLog log;
    std::atomic<int> told{0};
    // The functor has no context object, so the connection is direct. The slot therefore runs on
    // each recording thread, which is why the counter is atomic.
    QObject::connect(&log, &ActivityLog::changed, [&] { ++told; });

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&log, t] {
            // t*100+n gives each of the 100 records a distinct number across the four threads.
            for (int n = 0; n < 25; ++n) log.Record(Entry(t * 100 + n));
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(log.Recent().size(), 100u);
    EXPECT_EQ(told.load(), 100);

    // Clearing a non-empty log emits changed once, which brings the count to 101.
    log.Clear();
    EXPECT_TRUE(log.Recent().empty());
    EXPECT_EQ(told.load(), 101);
    log.Clear();  // nothing left: nothing to tell
    EXPECT_EQ(told.load(), 101);
}

}  // namespace
}  // namespace zentrika::test
