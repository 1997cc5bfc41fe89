// One agent per user: launches of the program's entry code as separate processes under a real
// X display. A later launch exits 0 and raises the first one's window, visible or hidden in the
// tray; two launches at the same instant leave exactly one agent.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <memory>

#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

struct Launch {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray out;
    explicit Launch(const QStringList& args = {}) {
        process->setProgram(QStringLiteral(ZENTRIKA_SINGLE_AGENT_PROBE));
        process->setArguments(args);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput,
                         [this] { out += process->readAllStandardOutput(); });
        process->start();
    }
    ~Launch() {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kWaitMs);
        }
    }
    bool Says(const char* text) const { return out.contains(text); }
    bool Ended() const { return process->state() == QProcess::NotRunning; }
    // Ends an agent the way the tests do: its standard input closes.
    int Close() {
        process->closeWriteChannel();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Ended(); }, kWaitMs));
        return process->exitCode();
    }
};

TEST(SingleAgentTest, ALaterLaunchRaisesTheVisibleAgentAndExitsZero) {
    Launch first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT"); }, kWaitMs));
    Launch second;
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.Ended(); }, kWaitMs));
    EXPECT_EQ(second.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process->exitCode(), 0);
    EXPECT_FALSE(second.Says("AGENT"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("RAISED"); }, kWaitMs));
    EXPECT_TRUE(first.Says("RAISED visible=1"));
    EXPECT_EQ(first.Close(), 0);
}

TEST(SingleAgentTest, AnAgentHiddenInTheTrayIsShownAndKeepsItsIcon) {
    Launch first({QStringLiteral("--hidden")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT"); }, kWaitMs));
    Launch second;
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.Ended(); }, kWaitMs));
    EXPECT_EQ(second.process->exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("RAISED"); }, kWaitMs));
    EXPECT_TRUE(first.Says("RAISED visible=1 tray=1"));
    zentrika::test::SaveScreenshot("single_agent_raised_from_tray");
    EXPECT_EQ(first.Close(), 0);
}

TEST(SingleAgentTest, TwoLaunchesAtOnceLeaveExactlyOneAgent) {
    Launch a, b;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (a.Says("AGENT") || b.Says("AGENT")) && (a.Ended() || b.Ended()); },
                                kWaitMs));
    Launch& agent = a.Says("AGENT") ? a : b;
    Launch& other = a.Says("AGENT") ? b : a;
    EXPECT_TRUE(other.Ended());
    EXPECT_EQ(other.process->exitCode(), 0);
    EXPECT_FALSE(other.Says("AGENT"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent.Says("RAISED"); }, kWaitMs));
    EXPECT_FALSE(agent.Ended());
    EXPECT_EQ(agent.Close(), 0);
}

}  // namespace
}  // namespace zentrika::ui
