/*
 * Tests the local pipe layer. A PipeServerEndpoint bound to a name creates instances or a listener
 * at a socket file, ConnectPipe reaches it by name, and both sides read and write with timeouts
 * that return an IoStatus. The checks cover owner-only socket files, one client per instance, peer
 * user identity, timeouts, close and cancel of pending waits, stale socket files, name conflicts,
 * and writes to a peer that closed or stopped receiving. StartBlocked runs an operation on its own
 * thread and returns only once that thread sleeps in the kernel.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/Error.h"
#include "platform/LocalPipe.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::platform {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Runs `work` on a thread of its own and returns once that thread sleeps in the kernel (its
// poll), so the caller acts on a wait that is really pending rather than on one not yet begun.
template <class Work>
auto StartBlocked(Work work) {
    // Atomic because the async thread writes tid and the waiting thread reads it.
    std::atomic<pid_t> tid{0};
    auto result = std::async(std::launch::async, [&tid, work]() mutable {
        tid = ::gettid();
        return work();
    });
    // A tid of 0 means the thread has not started yet. Otherwise the test waits up to 30s for that
    // thread to sleep.
    const bool blocked = WaitUntil([&] { return tid != 0 && test::ThreadSleeps(tid); }, 30s);
    EXPECT_TRUE(blocked) << "the operation never waited";
    return result;
}

TEST(LocalPipeTest, NoServerMeansConnectFails) {
    EXPECT_FALSE(ConnectPipe("NoSuchPipe").has_value());
}

TEST(LocalPipeTest, OneClientPerInstanceThenGone) {
    PipeServerEndpoint endpoint("P1");
    auto instance = endpoint.CreateInstance();
    struct stat st {};
    ASSERT_EQ(::stat(endpoint.SocketPath().c_str(), &st), 0);
    // The socket file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::thread server([&] {
        ASSERT_TRUE(instance->WaitForClient());
        auto& c = instance->Connection();
        // Client and server run in this one process, so the peer user is the current user.
        EXPECT_EQ(c.PeerUser(), platform::CurrentUserId());
        std::uint8_t buf[4];
        ASSERT_EQ(c.ReadExact(buf, 1s), IoStatus::Ok);
        ASSERT_EQ(c.WriteAll(buf, 1s), IoStatus::Ok);
    });
    auto client = ConnectPipe("P1");
    ASSERT_TRUE(client.has_value());
    const std::uint8_t ping[4] = {1, 2, 3, 4};
    ASSERT_EQ(client->WriteAll(ping, 1s), IoStatus::Ok);
    std::uint8_t pong[4] = {};
    ASSERT_EQ(client->ReadExact(pong, 1s), IoStatus::Ok);
    // The server echoes the four bytes it read, so a match proves a full round trip.
    EXPECT_EQ(std::memcmp(ping, pong, 4), 0);
    server.join();
    EXPECT_EQ(client->PeerUser(), platform::CurrentUserId());
    // While the instance serves (or after), nobody else can connect.
    EXPECT_FALSE(ConnectPipe("P1").has_value());
    // The socket file is no longer present once the instance has taken its client.
    EXPECT_FALSE(std::filesystem::exists(endpoint.SocketPath()));
}

TEST(LocalPipeTest, ReadTimesOutAndReportsClose) {
    PipeServerEndpoint endpoint("P2");
    auto instance = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(instance->WaitForClient()); });
    auto client = ConnectPipe("P2");
    ASSERT_TRUE(client.has_value());
    server.join();
    std::uint8_t buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(instance->Connection().ReadExact(buf, 200ms), IoStatus::TimedOut);
    // 190ms rather than 200ms leaves room for clock granularity while still proving the read
    // waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // A partial field followed by a close is a closed pipe, not a whole field.
    const std::uint8_t half[3] = {1, 2, 3};
    ASSERT_EQ(client->WriteAll(half, 1s), IoStatus::Ok);
    client->Close();
    // Only 3 of the 8 wanted bytes arrive before the close, so ReadExact reports Closed instead of
    // returning a partial field.
    EXPECT_EQ(instance->Connection().ReadExact(buf, 1s), IoStatus::Closed);
}

// ReadSome hands out what has arrived, never waiting for more once it has a byte.
TEST(LocalPipeTest, ReadSomeTakesWhatHasArrived) {
    PipeServerEndpoint endpoint("PSome");
    auto listener = endpoint.Listen(4);
    auto client = ConnectPipe("PSome");
    ASSERT_TRUE(client.has_value());
    auto served = listener->Accept(-1);
    ASSERT_TRUE(served.has_value());

    std::uint8_t buf[8] = {};
    // received starts at 99 to prove a timeout resets it to 0.
    std::size_t received = 99;
    EXPECT_EQ(served->ReadSome(buf, 100ms, received), IoStatus::TimedOut);
    EXPECT_EQ(received, 0u);

    const std::uint8_t three[3] = {7, 8, 9};
    ASSERT_EQ(client->WriteAll(three, 1s), IoStatus::Ok);
    EXPECT_EQ(served->ReadSome(buf, 1s, received), IoStatus::Ok);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(std::memcmp(buf, three, 3), 0);

    // The first byte is waited for.
    auto reading = StartBlocked([&] { return served->ReadSome(std::span(buf, 2), 30s, received); });
    ASSERT_EQ(client->WriteAll(three, 1s), IoStatus::Ok);
    EXPECT_EQ(reading.get(), IoStatus::Ok);
    EXPECT_EQ(received, 2u);
    client->Close();
    EXPECT_EQ(served->ReadSome(buf, 1s, received), IoStatus::Ok);
    EXPECT_EQ(received, 1u);
    // Once the leftover byte is taken, the closed peer gives Closed with nothing received.
    EXPECT_EQ(served->ReadSome(buf, 1s, received), IoStatus::Closed);
    EXPECT_EQ(received, 0u);
}

TEST(LocalPipeTest, CancelEndsAPendingWaitAndARead) {
    PipeServerEndpoint endpoint("P3");
    auto instance = endpoint.CreateInstance();
    auto waiting = StartBlocked([&] { return instance->WaitForClient(); });
    instance->Cancel();
    // Cancel makes the pending WaitForClient return false and removes the socket file.
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(std::filesystem::exists(endpoint.SocketPath()));

    // The endpoint can still create a new instance after a cancel.
    auto second = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(second->WaitForClient()); });
    auto client = ConnectPipe("P3");
    ASSERT_TRUE(client.has_value());
    server.join();
    std::uint8_t buf[4];
    auto reading = StartBlocked([&] { return second->Connection().ReadExact(buf, 30s); });
    second->Cancel();
    // A read blocked on a connected instance ends with Cancelled rather than TimedOut or Closed.
    EXPECT_EQ(reading.get(), IoStatus::Cancelled);
}

TEST(LocalPipeTest, SecondServerCannotTakeTheName) {
    PipeServerEndpoint first("P4");
    auto instance = first.CreateInstance();
    PipeServerEndpoint second("P4");
    // The name is taken by a live server, so the second endpoint must throw rather than replace
    // its socket.
    EXPECT_THROW(second.CreateInstance(), Error);
    // The first server's socket is untouched.
    EXPECT_TRUE(std::filesystem::exists(first.SocketPath()));
}

TEST(LocalPipeTest, StaleSocketFileIsReplaced) {
    {
        PipeServerEndpoint dead("P5");
        auto instance = dead.CreateInstance();
        // Simulate a crash: the socket file stays behind.
        ::link(dead.SocketPath().c_str(), (dead.SocketPath().string() + ".keep").c_str());
    }
    // The leftover file is put back under the pipe's name, where no server answers.
    std::filesystem::rename(PipeSocketPath("P5").string() + ".keep", PipeSocketPath("P5"));
    PipeServerEndpoint endpoint("P5");
    auto instance = endpoint.CreateInstance();
    std::thread server([&] { EXPECT_TRUE(instance->WaitForClient()); });
    EXPECT_TRUE(ConnectPipe("P5").has_value());
    server.join();
}

TEST(LocalPipeTest, NextInstanceCanListenWhileThePreviousServes) {
    PipeServerEndpoint endpoint("P6");
    auto first = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(first->WaitForClient()); });
    auto c1 = ConnectPipe("P6");
    ASSERT_TRUE(c1.has_value());
    server.join();
    auto next = endpoint.CreateInstance();
    std::thread server2([&] { ASSERT_TRUE(next->WaitForClient()); });
    auto c2 = ConnectPipe("P6");
    ASSERT_TRUE(c2.has_value());
    server2.join();
    // Destroying the first instance must not remove the socket file that the next instance now
    // uses.
    first.reset();  // must not remove the new instance's socket file
    auto third = endpoint.CreateInstance();
    EXPECT_TRUE(std::filesystem::exists(endpoint.SocketPath()));
}

TEST(LocalPipeTest, WriteToClosedPeerDoesNotRaiseSigpipe) {
    PipeServerEndpoint endpoint("P7");
    auto instance = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(instance->WaitForClient()); });
    auto client = ConnectPipe("P7");
    server.join();
    instance.reset();
    Bytes big(1 << 20, 1);
    // A write to a peer whose instance is gone must return Closed, and the process must not be
    // stopped by SIGPIPE.
    EXPECT_EQ(client->WriteAll(big, 1s), IoStatus::Closed);
}

// A peer that stopped receiving takes nothing more: a write fails before a byte is delivered
// and says so, while what that peer still writes arrives.
TEST(LocalPipeTest, AWriteToAPeerThatStoppedReceivingDeliversNothing) {
    PipeServerEndpoint endpoint("P8");
    auto instance = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(instance->WaitForClient()); });
    auto client = ConnectPipe("P8");
    ASSERT_TRUE(client.has_value());
    server.join();
    // The server stops receiving but can still write, as the following WriteAll shows.
    instance->Connection().StopReceiving();
    ASSERT_EQ(instance->Connection().WriteAll(Bytes{7, 8}, 1s), IoStatus::Ok);

    // sent starts at 99 to prove it is reset to 0 when nothing is delivered.
    std::size_t sent = 99;
    EXPECT_EQ(client->WriteAll(Bytes(64, 1), 1s, sent), IoStatus::Closed);
    EXPECT_EQ(sent, 0u);
    std::uint8_t greeting[2] = {};
    ASSERT_EQ(client->ReadExact(greeting, 1s), IoStatus::Ok);
    // The server's two bytes still arrive in full after its receiving stopped.
    EXPECT_EQ(Bytes(greeting, greeting + 2), (Bytes{7, 8}));
}

TEST(LocalPipeTest, AWholeWriteCountsEveryByte) {
    PipeServerEndpoint endpoint("P9");
    auto instance = endpoint.CreateInstance();
    std::thread server([&] { ASSERT_TRUE(instance->WaitForClient()); });
    auto client = ConnectPipe("P9");
    ASSERT_TRUE(client.has_value());
    server.join();
    std::size_t sent = 0;
    // sent counts every byte of a write that completes, here all 100.
    EXPECT_EQ(client->WriteAll(Bytes(100, 3), 1s, sent), IoStatus::Ok);
    EXPECT_EQ(sent, 100u);
}

}  // namespace
}  // namespace zentrika::platform
