// Cost of one key-operation connection as the provider makes it (connect, greeting, nonce,
// proof, sealed public-key request, sealed response) compared with a bare connect-and-echo over the same local socket.
// Runs in a private temporary folder so that it never touches the user's files.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/PrivateEnvironment.h"
#include "platform/FileUtil.h"
#include "platform/LocalPipe.h"
#include "protocol/PipeCall.h"
#include "server/Server.h"
#include "tests/support/server/TestPipeClient.h"
#include "tests/support/server/TestServices.h"

namespace {

using namespace std::chrono_literals;
using zentrika::Bytes;
namespace platform = zentrika::platform;
namespace test = zentrika::test;

// Each holds the mean microseconds per connection of one benchmark, set after its loop.
// BM_FullKeyOperationConnection reads the echo values for its ratio counters, so those counters
// appear only if the echo benchmarks ran before it. main reads all three for the summaries.
std::atomic<double> g_echoMicros{0};
std::atomic<double> g_echoNewListenerMicros{0};
std::atomic<double> g_fullMicros{0};

// It retries with a yield until ConnectPipe returns a connection, with no limit. This covers the
// moment before a server's thread is accepting.
platform::PipeConnection ConnectWithRetry(const std::string& name) {
    for (;;) {
        if (auto connection = platform::ConnectPipe(name)) return std::move(*connection);
        std::this_thread::yield();
    }
}

// A server that echoes 4 bytes per connection on one listening socket that stays open, as the
// pipe server listens: the floor of one connection (connect, accept, one write each way).
class EchoServer {
public:
    // Members initialize in declaration order, so endpoint_ exists before listener_ is built from
    // it. The listener, with a backlog of 64, is open before the thread starts, so clients can
    // connect as soon as the constructor returns.
    explicit EchoServer(std::string name)
        : endpoint_(std::move(name)), listener_(endpoint_.Listen(64)),
          cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] { Loop(); });
    }
    // Writing to the eventfd makes it readable. Loop ends when Accept returns no connection, and
    // only then is the thread joined.
    ~EchoServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(cancel_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    // Connections are served one at a time. The server reads exactly 4 bytes within one second and
    // writes them back, then drops the connection. A failed or slow read just skips the reply.
    void Loop() {
        while (auto connection = listener_->Accept(cancel_.get())) {
            std::uint8_t data[4];
            if (connection->ReadExact(data, 1s) == platform::IoStatus::Ok) {
                connection->WriteAll(data, 1s);
            }
        }
    }

    platform::PipeServerEndpoint endpoint_;
    std::unique_ptr<platform::PipeListener> listener_;
    platform::UniqueFd cancel_;
    std::thread thread_;
};

// The baseline the pipe's goal was first set against: an echo server that, as the pipe server
// then did, sets up a new listening socket for the next client before answering.
class NewListenerEchoServer {
public:
    // The first instance exists before the thread starts, so the first client can connect at once.
    explicit NewListenerEchoServer(std::string name) : endpoint_(std::move(name)) {
        next_ = endpoint_.CreateInstance();
        thread_ = std::thread([this] { Loop(); });
    }
    // stop_ is set before the cancel, so a Loop woken from WaitForClient sees it and returns.
    // next_ is read atomically because Loop replaces it concurrently.
    ~NewListenerEchoServer() {
        stop_ = true;
        if (auto instance = std::atomic_load(&next_)) instance->Cancel();
        thread_.join();
    }

private:
    // Each pass creates the next listening instance before reading the current client's 4 bytes,
    // so that setup is part of every client's round trip. If stop_ became true after the
    // destructor cancelled the old instance, the freshly stored one is cancelled here instead.
    void Loop() {
        while (!stop_) {
            auto instance = std::atomic_load(&next_);
            if (!instance->WaitForClient()) return;
            std::atomic_store(&next_, endpoint_.CreateInstance());
            if (stop_) next_->Cancel();
            std::uint8_t data[4];
            auto& connection = instance->Connection();
            if (connection.ReadExact(data, 1s) == platform::IoStatus::Ok) {
                connection.WriteAll(data, 1s);
            }
        }
    }

    platform::PipeServerEndpoint endpoint_;
    std::shared_ptr<platform::PipeInstance> next_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The elapsed time of the whole loop is divided by the iteration count, which is clamped to at
// least 1. For example, 2 s over 10000 iterations gives 200 us.
double MicrosPerIteration(std::chrono::steady_clock::duration elapsed, benchmark::State& state) {
    return std::chrono::duration<double, std::micro>(elapsed).count() /
           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The server is constructed before the clock starts, so its setup is not timed. Each iteration
// opens a new connection, sends 4 bytes and reads 4 back. On a failure the loop stops, and the
// mean still comes from the iterations that ran.
template <class Server>
void MeasureEcho(benchmark::State& state, std::atomic<double>& micros) {
    Server server("BenchEchoPipe");
    const std::uint8_t ping[4] = {1, 2, 3, 4};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        platform::PipeConnection client = ConnectWithRetry("BenchEchoPipe");
        std::uint8_t pong[4];
        if (client.WriteAll(ping, 1s) != platform::IoStatus::Ok ||
            client.ReadExact(pong, 1s) != platform::IoStatus::Ok) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    micros = MicrosPerIteration(std::chrono::steady_clock::now() - start, state);
    state.counters["us_per_connection"] = micros.load();
}

void BM_BareConnectAndEcho(benchmark::State& state) {
    MeasureEcho<EchoServer>(state, g_echoMicros);
}

void BM_BareConnectAndEchoNewListener(benchmark::State& state) {
    MeasureEcho<NewListenerEchoServer>(state, g_echoNewListenerMicros);
}

void BM_FullKeyOperationConnection(benchmark::State& state) {
    test::TestServices services;
    zentrika::server::ServerOptions options;
    options.pipeName = "BenchServerPipe";
    zentrika::server::Server server(services.sign, services.cert, services.decrypt, options);
    server.Start();
    // The key name travels as UTF-16LE bytes and includes non-ASCII characters.
    const Bytes name = test::Utf16Le(u"cert-Ñandú-1");
    // The client half the provider and the PKCS#11 module use.
    zentrika::protocol::CallOptions call;
    call.pipeName = options.pipeName;
    // Server construction and Start happen before this point, so only the calls are timed.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const zentrika::protocol::CallResult result =
            zentrika::protocol::CallAgent(1, name, call);
        if (result.outcome != zentrika::protocol::CallOutcome::Answered) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(result.payload.data());
    }
    g_fullMicros = MicrosPerIteration(std::chrono::steady_clock::now() - start, state);
    state.counters["us_per_connection"] = g_fullMicros.load();
    // For example, a 300 us full connection against a 30 us bare echo gives 10.
    if (g_echoMicros > 0) state.counters["ratio_to_bare_echo"] = g_fullMicros / g_echoMicros;
    if (g_echoNewListenerMicros > 0) {
        state.counters["ratio_to_new_listener_echo"] = g_fullMicros / g_echoNewListenerMicros;
    }
}

BENCHMARK(BM_BareConnectAndEcho)->UseRealTime();
BENCHMARK(BM_BareConnectAndEchoNewListener)->UseRealTime();
BENCHMARK(BM_FullKeyOperationConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Every file the server and the shared key touch then lands in the private folder.
    const test::PrivateEnvironment environment("zbench");
    // The shared key is generated once, outside the measured loops.
    test::SharedKeyMaterial();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Each summary line needs both of its benchmarks to have run, which filtering on the command
    // line can prevent.
    if (g_echoMicros > 0 && g_fullMicros > 0) {
        std::printf("Summary: full connection %.1f us, bare connect-and-echo %.1f us, ratio %.1f\n",
                    g_fullMicros.load(), g_echoMicros.load(), g_fullMicros / g_echoMicros);
    }
    if (g_echoNewListenerMicros > 0 && g_fullMicros > 0) {
        std::printf("Summary: bare connect-and-echo with a new listener per connection %.1f us, "
                    "ratio %.1f\n",
                    g_echoNewListenerMicros.load(), g_fullMicros / g_echoNewListenerMicros);
    }
    return 0;
}
