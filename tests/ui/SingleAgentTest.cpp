// One agent per user: launches of the program's entry code as separate processes under a real
// X display. A later launch exits 0 and raises the first one's window, visible or hidden in the
// tray; two launches at the same instant leave exactly one agent; things planted at the lock or
// socket path end a start with its failure message; a replaced lock file or a flood of idle
// connections does not cut the first agent off.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "agent/ui/SingleAgent.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

struct Launch {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray out;
    QByteArray err;
    explicit Launch(const QStringList& args = {}) {
        process->setProgram(QStringLiteral(ZENTRIKA_SINGLE_AGENT_PROBE));
        process->setArguments(args);
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput,
                         [this] { out += process->readAllStandardOutput(); });
        QObject::connect(process.get(), &QProcess::readyReadStandardError,
                         [this] { err += process->readAllStandardError(); });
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

std::filesystem::path RuntimePath(const char* name) {
    return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / name;
}

// A connection to the agent's socket that sends nothing. Waits for a place in the queue (at
// most a minute, a guard against a hang only).
int IdleConnection() {
    const std::string path = RuntimePath(SingleAgentLock::kSocketName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the agent closed the connection (the guard is a minute).
bool ClosedByAgent(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, kWaitMs) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

TEST(SingleAgentTest, AnythingPlantedAtTheLockOrSocketPathEndsTheStartWithItsMessage) {
    const std::filesystem::path elsewhere = RuntimePath("elsewhere");
    std::ofstream(elsewhere) << "x";
    struct Case {
        const char* name;
        const char* plant;  // "folder", "link", "fifo"
    };
    const Case cases[] = {
        {SingleAgentLock::kLockName, "folder"}, {SingleAgentLock::kLockName, "link"},
        {SingleAgentLock::kLockName, "fifo"},   {SingleAgentLock::kSocketName, "folder"},
        {SingleAgentLock::kSocketName, "link"}, {SingleAgentLock::kSocketName, "fifo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.plant);
        const std::filesystem::path path = RuntimePath(c.name);
        const std::string plant = c.plant;
        std::filesystem::remove(path);  // the lock file an earlier agent left
        if (plant == "folder") std::filesystem::create_directory(path);
        if (plant == "link") std::filesystem::create_symlink(elsewhere, path);
        if (plant == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        Launch start;
        ASSERT_TRUE(QTest::qWaitFor([&] { return start.Ended(); }, kWaitMs));
        EXPECT_EQ(start.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(start.process->exitCode(), 1);
        EXPECT_TRUE(start.err.startsWith("zentrika-client: no se pudo iniciar: "))
            << start.err.toStdString();
        EXPECT_TRUE(start.err.contains(path.string().c_str())) << start.err.toStdString();
        EXPECT_FALSE(start.Says("AGENT"));
        // What was planted is left as it was.
        EXPECT_EQ(std::filesystem::symlink_status(path).type(),
                  plant == "folder" ? std::filesystem::file_type::directory
                  : plant == "link" ? std::filesystem::file_type::symlink
                                    : std::filesystem::file_type::fifo);
        std::filesystem::remove(path);
    }
    std::filesystem::remove(elsewhere);
}

// A socket left by an agent that ended without removing it is taken over.
TEST(SingleAgentTest, ASocketLeftByAnEndedAgentIsReplaced) {
    const std::string path = RuntimePath(SingleAgentLock::kSocketName).string();
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    Launch first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT") || first.Ended(); }, kWaitMs));
    ASSERT_TRUE(first.Says("AGENT")) << first.err.toStdString();
    Launch second;
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.Ended(); }, kWaitMs));
    EXPECT_EQ(second.process->exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("RAISED"); }, kWaitMs));
    EXPECT_EQ(first.Close(), 0);
}

// The lock file removed, or removed and created again, while the first agent runs: later
// launches still reach the first agent, and its socket stays.
TEST(SingleAgentTest, AReplacedLockFileNeverCutsOffTheRunningAgent) {
    const std::filesystem::path lockPath = RuntimePath(SingleAgentLock::kLockName);
    const std::filesystem::path socketPath = RuntimePath(SingleAgentLock::kSocketName);
    const char* replacements[] = {"recreated", "removed"};
    for (const std::string replacement : replacements) {
        SCOPED_TRACE(replacement);
        Launch first;
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT"); }, kWaitMs));
        std::filesystem::remove(lockPath);
        if (replacement == "recreated") std::ofstream(lockPath) << "";
        for (int later = 1; later <= 2; ++later) {
            SCOPED_TRACE(later);
            Launch next;
            ASSERT_TRUE(QTest::qWaitFor([&] { return next.Ended(); }, kWaitMs));
            EXPECT_EQ(next.process->exitCode(), 0) << next.err.toStdString();
            EXPECT_FALSE(next.Says("AGENT"));
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return first.out.count("RAISED") == later; }, kWaitMs));
            EXPECT_EQ(std::filesystem::symlink_status(socketPath).type(),
                      std::filesystem::file_type::socket);
        }
        EXPECT_EQ(first.Close(), 0);
    }
}

TEST(SingleAgentTest, AConnectionThatSendsNothingIsClosed) {
    Launch first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT"); }, kWaitMs));
    const int idle = IdleConnection();
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(ClosedByAgent(idle));
    ::close(idle);
    EXPECT_EQ(first.Close(), 0);
}

// 2 000 idle connections against an agent left with only a few spare descriptors: it neither
// stops listening nor misses a later launch.
TEST(SingleAgentTest, AFloodOfIdleConnectionsDoesNotJamTheAgent) {
    constexpr int kFlood = 2000;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kFlood + 256) {
        GTEST_SKIP() << "the descriptor limit is too low to hold the flood";
    }
    // The raised limit and the flood's descriptors are given back however the test ends: later
    // tests of this program run with what they had.
    struct Flood {
        rlimit limit{};
        rlim_t before = 0;
        std::vector<int> fds;
        ~Flood() {
            for (const int fd : fds) ::close(fd);
            limit.rlim_cur = before;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } flood{own, own.rlim_cur, {}};
    own.rlim_cur = kFlood + 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    Launch first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.Says("AGENT"); }, kWaitMs));
    // The agent keeps what it has open and gets a few descriptors more: fewer than the
    // connections it would serve at once.
    const auto pid = static_cast<pid_t>(first.process->processId());
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    const auto open = std::distance(std::filesystem::directory_iterator(descriptors),
                                    std::filesystem::directory_iterator());
    const rlim_t limit = static_cast<rlim_t>(open) + 8;
    ASSERT_LT(limit - static_cast<rlim_t>(open), SingleAgentLock::kMaxConnections);
    const rlimit lowered{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    for (int i = 0; i < kFlood; ++i) {
        const int fd = IdleConnection();
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno) << "; the agent "
                         << (first.Ended() ? "ended: " : "runs: ") << first.err.toStdString();
        flood.fds.push_back(fd);
    }
    for (int later = 1; later <= 2; ++later) {
        SCOPED_TRACE(later);
        Launch next;
        ASSERT_TRUE(QTest::qWaitFor([&] { return next.Ended(); }, kWaitMs));
        EXPECT_EQ(next.process->exitCode(), 0);
        EXPECT_FALSE(next.err.contains("no responde")) << next.err.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.out.count("RAISED") == later; }, kWaitMs));
    }
    EXPECT_EQ(std::filesystem::symlink_status(RuntimePath(SingleAgentLock::kSocketName)).type(),
              std::filesystem::file_type::socket);
    for (const int fd : flood.fds) ::close(fd);
    flood.fds.clear();
    EXPECT_EQ(first.Close(), 0);
}

}  // namespace
}  // namespace zentrika::ui
