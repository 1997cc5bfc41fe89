// Signing throughput with several applications at once: 1, 2, 4 and 8 client threads, each
// with its own provider handle in this process, open a key and sign over and over against the
// agent's pipe server (its worker pool, key services and the certificate service simulator).
// Each run prints signatures per second; the summary at the end gives the speedup of each
// client count over one client (the goal on an 8-core machine: 4 clients at least 3.2 times
// one).
//
// Runs in a private temporary folder (HOME, runtime folder, store), never the user's files.
// ZENTRIKA_BENCH_SIGNATURES sets the signatures per client per run (default 24).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "tests/support/E2eRig.h"
#include "tests/support/PrivateEnvironment.h"
#include "tools/keytool/ProviderLibrary.h"

namespace {

using namespace zentrika;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "ana.garcia";
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

struct Road {
    std::unique_ptr<test::e2e::SimulatorRig> simulator;
    std::unique_ptr<test::e2e::AgentRig> agent;
    std::shared_ptr<keytool::ProviderLibrary> library;
    std::string userKey;

    Road() {
        simulator = std::make_unique<test::e2e::SimulatorRig>();
        const std::string company = simulator->CompaniesOf(kUser).front();
        agent = std::make_unique<test::e2e::AgentRig>(*simulator, kUser,
                                                      std::vector<std::string>{company});
        agent->StartServer();
        library = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName);
        userKey = agent->LoadedOfKind(agent::CertificateKind::CompanyUser, company).record.Id;
    }
    ~Road() {
        library.reset();
        agent.reset();
        simulator.reset();
    }
};

std::unique_ptr<Road> g_road;
std::map<int, double> g_signaturesPerSecond;

Road& TheRoad() {
    if (!g_road) g_road = std::make_unique<Road>();
    return *g_road;
}

int SignaturesPerClient() {
    const char* configured = std::getenv("ZENTRIKA_BENCH_SIGNATURES");
    return configured != nullptr ? std::max(1, std::atoi(configured)) : 24;
}

void BM_ParallelOpenThenSign(benchmark::State& state) {
    Road& road = TheRoad();
    const int clients = static_cast<int>(state.range(0));
    const int perClient = SignaturesPerClient();
    // One warm-up signature, so that the first connection and the caches are not measured.
    {
        auto session = road.library->OpenProvider();
        const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("warm"));
        benchmark::DoNotOptimize(
            session->OpenKey(road.userKey).SignHash(hash, crypto::HashAlgorithm::Sha256));
    }
    double totalSeconds = 0;
    std::int64_t totalSignatures = 0;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::latch ready(clients + 1);
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                auto session = road.library->OpenProvider();
                ready.arrive_and_wait();
                for (int i = 0; i < perClient; ++i) {
                    const Bytes hash = crypto::Digest(
                        crypto::HashAlgorithm::Sha256,
                        AsBytes("client " + std::to_string(c) + " " + std::to_string(i)));
                    try {
                        benchmark::DoNotOptimize(session->OpenKey(road.userKey)
                                                     .SignHash(hash, crypto::HashAlgorithm::Sha256));
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        ready.arrive_and_wait();
        const auto start = Clock::now();
        threads.clear();  // joins
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        totalSignatures += static_cast<std::int64_t>(clients) * perClient - failures.load();
        if (failures.load() != 0) state.SkipWithError("a signature failed");
    }
    const double rate = totalSeconds > 0 ? static_cast<double>(totalSignatures) / totalSeconds : 0;
    state.counters["clients"] = clients;
    state.counters["signatures_per_s"] = rate;
    g_signaturesPerSecond[clients] = rate;
}

BENCHMARK(BM_ParallelOpenThenSign)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const test::PrivateEnvironment environment("zbench");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_road.reset();
    const auto one = g_signaturesPerSecond.find(1);
    if (one != g_signaturesPerSecond.end() && one->second > 0) {
        std::printf("Throughput (hardware threads: %u)\n", std::thread::hardware_concurrency());
        for (const auto& [clients, rate] : g_signaturesPerSecond) {
            std::printf("  %d client(s): %8.1f signatures/s, speedup %.2f x one client\n", clients,
                        rate, rate / one->second);
        }
    }
    return 0;
}
