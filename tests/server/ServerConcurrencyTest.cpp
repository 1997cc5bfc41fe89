// Several clients at once on the real server: the worker pool, its bounded queue, Stop with
// calls in flight, and the bound on a whole connection.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"
#include "tests/server/ServerFixture.h"

namespace zentrika::test {
namespace {

using namespace std::chrono_literals;

class ServerConcurrencyTest : public ServerFixture {
protected:
    // Generous field bounds, so that a silent client holds its worker until the test lets go.
    static server::ServerOptions PoolOptions(std::size_t workers, std::size_t queue) {
        server::ServerOptions options;
        options.workerCount = workers;
        options.queueCapacity = queue;
        options.readTimeout = 60s;
        options.connectionTimeout = 60s;
        return options;
    }

    protocol::CallResult Sign(ByteView hash) {
        protocol::CallOptions options;
        options.pipeName = pipeName_;
        return protocol::CallAgent(
            2,
            protocol::EncodeSignHashRequest(
                hash, protocol::EncodeKeyName(std::string_view(kTestKeyName)), 0x2),
            options);
    }

    static bool Verifies(ByteView hash, ByteView signature) {
        return SharedKeyMaterial().key.PublicKey().VerifyHash(
            hash, signature, crypto::HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1());
    }
};

TEST_F(ServerConcurrencyTest, ClientsOnManyThreadsAreAllServed) {
    StartServer(PoolOptions(4, 32));
    constexpr int kThreads = 8, kCalls = 20;
    std::atomic<int> served{0};
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256,
                                                  AsBytes(std::to_string(t * 1000 + i)));
                const protocol::CallResult result = Sign(hash);
                if (result.outcome == protocol::CallOutcome::Answered &&
                    Verifies(hash, result.payload)) {
                    ++served;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served.load(), kThreads * kCalls);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerConcurrencyTest, ASilentClientHoldsOneWorkerOnly) {
    StartServer(PoolOptions(2, 4));
    TestPipeClient silent = Connect();
    silent.ReadHello();  // served, and then never sends a byte
    for (int i = 0; i < 10; ++i) {
        const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("silent"));
        const protocol::CallResult result = Sign(hash);
        ASSERT_EQ(result.outcome, protocol::CallOutcome::Answered) << i;
        EXPECT_TRUE(Verifies(hash, result.payload));
    }
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerConcurrencyTest, BeyondTheWorkersAndTheQueueACallerIsRefusedAtOnce) {
    StartServer(PoolOptions(2, 1));
    TestPipeClient first = Connect();
    first.ReadHello();
    TestPipeClient second = Connect();
    second.ReadHello();
    // Both workers hold a client: the third waits in the queue, the fourth has no room.
    TestPipeClient third = Connect();
    TestPipeClient fourth = Connect();
    EXPECT_TRUE(fourth.ClosedWithoutData(5s));

    // A worker frees: the queued caller is served.
    first.Close();
    const Hello hello = third.ReadHello();
    EXPECT_EQ(hello.version, 1u);
    second.Close();
    EXPECT_EQ(Exchange(1, Utf16Le(u"cert-Ñandú-1")).status, 0u);
}

TEST_F(ServerConcurrencyTest, StopWithEightCallsInFlightLetsEachAnswerGoOutWhole) {
    StartServer(PoolOptions(8, 8));
    services_.sign.Hold();
    constexpr int kCalls = 8;
    std::vector<protocol::CallResult> results(kCalls);
    std::vector<Bytes> hashes(kCalls);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
        hashes[static_cast<std::size_t>(i)] =
            crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(std::to_string(i)));
        callers.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] = Sign(hashes[static_cast<std::size_t>(i)]);
        });
    }
    EXPECT_TRUE(services_.sign.WaitUntilInside(kCalls, 60s));
    // Every worker is busy: a ninth caller waits in the queue, and Stop refuses it.
    TestPipeClient queued = Connect();

    std::atomic<bool> stopped{false};
    std::jthread stopper([&] {
        server_->Stop();
        stopped = true;
    });
    // The queued caller is dropped at once; the eight calls finish their work.
    EXPECT_TRUE(queued.ClosedWithoutData(10s));
    services_.sign.Release();
    stopper.join();
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(stopped);
    for (int i = 0; i < kCalls; ++i) {
        const auto& result = results[static_cast<std::size_t>(i)];
        ASSERT_EQ(result.outcome, protocol::CallOutcome::Answered) << i;
        EXPECT_TRUE(Verifies(hashes[static_cast<std::size_t>(i)], result.payload)) << i;
    }
    // Nothing listens any more, and nothing was reported.
    EXPECT_FALSE(TestPipeClient::TryConnect(pipeName_).has_value());
    EXPECT_TRUE(Reports().empty());
}

// A client that sends each field just before the per-field bound cannot hold a worker past
// the bound on the whole request.
TEST_F(ServerConcurrencyTest, AClientTricklingFieldsIsDroppedAtTheConnectionBound) {
    server::ServerOptions options = PoolOptions(2, 4);
    options.readTimeout = 3s;
    options.connectionTimeout = 1s;
    StartServer(options);

    TestPipeClient client = Connect();
    const Hello hello = client.ReadHello();
    const SecureBytes clientNonce = crypto::RandomBytes(32);
    const ClientKeys keys = DeriveClientKeys(ReadBootstrapSecret(), hello.nonce, clientNonce);
    const SealedParts sealed = Seal(keys, RequestPlaintext(1, Utf16Le(u"cert-Ñandú-1")));
    const Bytes proof = ProofFor(keys, hello.nonce);
    const std::vector<Bytes> fields = {
        U32(32), ToBytes(clientNonce), U32(32), proof, U32(16), sealed.iv,
        U32(static_cast<std::uint32_t>(sealed.ciphertext.size())), sealed.ciphertext,
        U32(32), sealed.mac};
    bool closedEarly = false;
    for (std::size_t i = 0; i < fields.size() && !closedEarly; ++i) {
        client.Write(fields[i]);
        // Well inside the per-field bound; ten fields take three times the connection bound.
        closedEarly = client.ClosedWithoutData(300ms);
    }
    EXPECT_TRUE(closedEarly) << "the whole request was read";
    EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace zentrika::test
