// The whole road of one key operation, without the application's process start: the provider
// loaded in this process opens the key (one pipe connection) and signs or decrypts (a second
// one); the agent's pipe server, key services and the certificate service simulator do the
// rest, unwrapping the key afresh each time. Reported beside the floor every operation pays:
// one PBKDF2-HMAC-SHA256 of 100000 iterations (the user's key-encryption key), measured here in
// the same run. A last benchmark measures the process's memory at rest and after many
// operations (the agent runs in this process): it must not grow.
//
// The breakdown benchmark splits one open-then-sign of a company certificate into its stages,
// each a median timed from outside the key path: the two pipe round trips as the provider sees
// them (the second without the agent's key service), the key service's call, and beside it in
// the same round the request for the wrapped key and PBKDF2 alone, and what the key operation
// costs beyond the longer of those two (they run side by side in it).
// The summary line at the end sets the total beside nettle's and OpenSSL's PBKDF2 of the run;
// a second one gives the same ratios measured side by side, one of each per round.
//
// Runs in a private temporary folder (HOME, runtime folder, store), never the user's files.
// ZENTRIKA_BENCH_OPERATIONS sets the number of operations of the memory run (default 1000).
// Options of its own, before Google Benchmark's: --tls (the simulator serves HTTPS and the
// agent trusts its demo authority, as a distant production service would be reached) and
// --latency MS (the simulator waits that long before every answer: a stand-in for the round
// trip to a distant service). With a latency, the summary also gives open-then-sign minus
// PBKDF2 in units of that latency: about one round trip per operation on a kept connection,
// three (TCP, TLS, request) on a new one.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The simulator of this run (--tls, --latency).
test::SimulatorOptions g_simulatorOptions;

struct Road {
    std::unique_ptr<test::e2e::SimulatorRig> simulator;
    std::unique_ptr<test::e2e::AgentRig> agent;
    std::shared_ptr<keytool::ProviderLibrary> library;
    std::unique_ptr<keytool::ProviderSession> session;
    std::string companyKey, userKey;
    std::optional<crypto::RsaPublicKey> userPublicKey;

    Road() {
        simulator = std::make_unique<test::e2e::SimulatorRig>(g_simulatorOptions);
        const std::string company = simulator->CompaniesOf(kUser).front();
        agent = std::make_unique<test::e2e::AgentRig>(*simulator, kUser,
                                                      std::vector<std::string>{company});
        agent->StartServer();
        library = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName);
        session = library->OpenProvider();
        companyKey = agent->LoadedOfKind(agent::CertificateKind::Company, company).record.Id;
        userKey = agent->LoadedOfKind(agent::CertificateKind::CompanyUser, company).record.Id;
        userPublicKey.emplace(
            crypto::X509Certificate::FromPem(
                simulator->Certificate(userKey)["CertificatePem"].get<std::string>())
                .PublicKey());
    }
    ~Road() {
        session.reset();
        library.reset();
        agent.reset();
        simulator.reset();
    }
};

// Built on first use, torn down by main before the private folder goes.
std::unique_ptr<Road> g_road;

Road& TheRoad() {
    if (!g_road) g_road = std::make_unique<Road>();
    return *g_road;
}

double MedianMs(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <class Operation>
void Measure(benchmark::State& state, Operation operation) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        operation();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["median_ms"] = MedianMs(samples);
}

// Medians of this run, for the summary lines.
struct Summary {
    double pbkdf2Ms = 0, pbkdf2OpenSslMs = 0, openThenSignCompanyMs = 0;
    // The interleaved benchmark's: each round measures all three back to back.
    double besideSignMs = 0, besidePbkdf2Ms = 0, besidePbkdf2OpenSslMs = 0;
} g_summary;

template <class Operation>
void MeasureInto(benchmark::State& state, double& median, Operation operation) {
    Measure(state, operation);
    median = state.counters["median_ms"];
}

void BM_Pbkdf2Floor(benchmark::State& state) {
    const SecureBytes password = ToSecure(AsBytes("Maestra-Ana-2025!"));
    const SecureBytes salt = crypto::RandomBytes(16);
    MeasureInto(state, g_summary.pbkdf2Ms, [&] {
        benchmark::DoNotOptimize(crypto::Pbkdf2HmacSha256(password, salt, 100000, 32));
    });
}

void BM_Pbkdf2FloorOpenSsl(benchmark::State& state) {
    const SecureBytes password = ToSecure(AsBytes("Maestra-Ana-2025!"));
    const SecureBytes salt = crypto::RandomBytes(16);
    MeasureInto(state, g_summary.pbkdf2OpenSslMs, [&] {
        benchmark::DoNotOptimize(crypto::Pbkdf2HmacSha256OpenSsl(password, salt, 100000, 32));
    });
}

void OpenThenSign(const std::string& keyName) {
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("bench"));
    auto key = TheRoad().session->OpenKey(keyName);
    benchmark::DoNotOptimize(key.SignHash(hash, crypto::HashAlgorithm::Sha256));
}

void BM_OpenThenSignUserKey(benchmark::State& state) {
    const std::string keyName = TheRoad().userKey;
    Measure(state, [&] { OpenThenSign(keyName); });
}

void BM_OpenThenSignCompanyKey(benchmark::State& state) {
    const std::string keyName = TheRoad().companyKey;
    MeasureInto(state, g_summary.openThenSignCompanyMs, [&] { OpenThenSign(keyName); });
}

// Open-then-sign of a company certificate, nettle's PBKDF2 and OpenSSL's, one of each per
// round: the machine's speed drifts over a run (a shared host), and measured side by side the
// three see the same drift, which the ratios then cancel.
void BM_OpenThenSignCompanyKeyBesidePbkdf2(benchmark::State& state) {
    const std::string keyName = TheRoad().companyKey;
    const SecureBytes password = ToSecure(AsBytes("Maestra-Ana-2025!"));
    const SecureBytes salt = crypto::RandomBytes(16);
    std::vector<double> sign, nettle, openSsl;
    const auto timed = [](std::vector<double>& samples, auto&& work) {
        const auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    for (auto _ : state) {
        timed(nettle, [&] {
            benchmark::DoNotOptimize(crypto::Pbkdf2HmacSha256(password, salt, 100000, 32));
        });
        timed(sign, [&] { OpenThenSign(keyName); });
        timed(openSsl, [&] {
            benchmark::DoNotOptimize(crypto::Pbkdf2HmacSha256OpenSsl(password, salt, 100000, 32));
        });
    }
    g_summary.besideSignMs = MedianMs(sign);
    g_summary.besidePbkdf2Ms = MedianMs(nettle);
    g_summary.besidePbkdf2OpenSslMs = MedianMs(openSsl);
    state.counters["open_then_sign_ms"] = g_summary.besideSignMs;
    state.counters["pbkdf2_ms"] = g_summary.besidePbkdf2Ms;
    state.counters["pbkdf2_openssl_ms"] = g_summary.besidePbkdf2OpenSslMs;
}

// The breakdown is timed from outside the agent's key path: the signing service's whole call
// by the rig's decorator in front of it (as the pipe server calls it), and the key path's two
// long steps — the request for the wrapped certificate key and PBKDF2, which the key path
// overlaps — each run on its own in the same round, with the agent's session and the user's
// salt. What the key operation costs beyond the longer of the two is the unwrapping after it:
// the RSA and AES steps and the signature.
void BM_OpenThenSignCompanyKeyBreakdown(benchmark::State& state) {
    Road& road = TheRoad();
    agent::ClientRuntimeContext& context = road.agent->Context();
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("bench"));
    const SecureBytes password = ToSecure(
        AsBytes(road.simulator->User(kUser)["MasterPassword"].get<std::string>()));
    const Bytes salt = context.SessionService().CurrentUserKeys()->Salt;
    const auto certificate = context.CertService().GetCertificateInfo(road.companyKey);
    std::atomic<std::int64_t> keyOperationNanos{0};
    road.agent->Gate().TimeCalls([&](std::chrono::steady_clock::duration took) {
        keyOperationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    });
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::vector<double> total, openTrip, signTrip, keyOperation, keyRequest, pbkdf2, unwrap;
    for (auto _ : state) {
        keyOperationNanos = 0;
        const auto start = Clock::now();
        auto key = road.session->OpenKey(road.companyKey);
        const auto opened = Clock::now();
        benchmark::DoNotOptimize(key.SignHash(hash, crypto::HashAlgorithm::Sha256));
        const auto signedAt = Clock::now();
        const double operationMs = static_cast<double>(keyOperationNanos.load()) / 1e6;

        const auto requestStart = Clock::now();
        benchmark::DoNotOptimize(context.SessionService().GetKey(certificate));
        const auto derivationStart = Clock::now();
        benchmark::DoNotOptimize(crypto::Pbkdf2HmacSha256(password, salt, 100000, 32));
        const auto derived = Clock::now();

        total.push_back(ms(signedAt - start));
        openTrip.push_back(ms(opened - start));
        signTrip.push_back(ms(signedAt - opened) - operationMs);
        keyOperation.push_back(operationMs);
        keyRequest.push_back(ms(derivationStart - requestStart));
        pbkdf2.push_back(ms(derived - derivationStart));
        unwrap.push_back(operationMs - std::max(keyRequest.back(), pbkdf2.back()));
    }
    road.agent->Gate().TimeCalls(nullptr);
    state.counters["total_ms"] = MedianMs(total);
    state.counters["pipe_open_ms"] = MedianMs(openTrip);
    state.counters["pipe_sign_ms"] = MedianMs(signTrip);
    state.counters["key_operation_ms"] = MedianMs(keyOperation);
    state.counters["key_request_ms"] = MedianMs(keyRequest);
    state.counters["pbkdf2_ms"] = MedianMs(pbkdf2);
    state.counters["unwrap_and_sign_ms"] = MedianMs(unwrap);
}

void BM_OpenThenDecrypt(benchmark::State& state, crypto::EncryptionPadding padding) {
    Road& road = TheRoad();
    const Bytes cipher = road.userPublicKey->Encrypt(AsBytes("bench"), padding);
    Measure(state, [&] {
        auto key = road.session->OpenKey(road.userKey);
        benchmark::DoNotOptimize(key.Decrypt(cipher, padding));
    });
}

// Resident set (/proc/self/statm) and heap in use (mallinfo2), in KiB.
struct Memory {
    double residentKb = 0, heapKb = 0;
    static Memory Now() {
        ::malloc_trim(0);
        Memory m;
        long pages = 0, resident = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        m.residentKb = static_cast<double>(resident) * ::sysconf(_SC_PAGESIZE) / 1024.0;
        m.heapKb = static_cast<double>(::mallinfo2().uordblks) / 1024.0;
        return m;
    }
};

void BM_MemoryAtRestAndAfterOperations(benchmark::State& state) {
    Road& road = TheRoad();
    const char* configured = std::getenv("ZENTRIKA_BENCH_OPERATIONS");
    const int operations = configured != nullptr ? std::max(1, std::atoi(configured)) : 1000;
    const Bytes cipher =
        road.userPublicKey->Encrypt(AsBytes("bench"), crypto::EncryptionPadding::Pkcs1());
    for (auto _ : state) {
        // Warm up (first connections, caches), then the resting footprint.
        for (int i = 0; i < 10; ++i) OpenThenSign(road.userKey);
        const Memory rest = Memory::Now();
        for (int i = 0; i < operations; ++i) {
            if (i % 2 == 0) {
                OpenThenSign(i % 4 == 0 ? road.userKey : road.companyKey);
            } else {
                auto key = road.session->OpenKey(road.userKey);
                benchmark::DoNotOptimize(key.Decrypt(cipher, crypto::EncryptionPadding::Pkcs1()));
            }
        }
        const Memory after = Memory::Now();
        state.counters["operations"] = operations;
        state.counters["rss_rest_kb"] = rest.residentKb;
        state.counters["rss_after_kb"] = after.residentKb;
        state.counters["heap_rest_kb"] = rest.heapKb;
        state.counters["heap_after_kb"] = after.heapKb;
        state.counters["heap_growth_kb"] = after.heapKb - rest.heapKb;
    }
}

BENCHMARK(BM_Pbkdf2Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Pbkdf2FloorOpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_OpenThenSignUserKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_OpenThenSignCompanyKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_OpenThenSignCompanyKeyBreakdown)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK(BM_OpenThenSignCompanyKeyBesidePbkdf2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_OpenThenDecrypt, pkcs1, crypto::EncryptionPadding::Pkcs1())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_OpenThenDecrypt, oaep_sha1,
                  crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK(BM_MemoryAtRestAndAfterOperations)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// Takes --tls and --latency MS out of the arguments; false on a malformed latency.
bool TakeOwnOptions(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            g_simulatorOptions.tls = true;
        } else if (arg == "--latency" && i + 1 < argc) {
            char* end = nullptr;
            const long ms = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || ms < 0 || ms > 600000) return false;
            g_simulatorOptions.latency = std::chrono::milliseconds(ms);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

int main(int argc, char** argv) {
    const test::PrivateEnvironment environment("zbench");
    if (!TakeOwnOptions(argc, argv)) {
        std::fprintf(stderr, "usage: bench_e2e [--tls] [--latency MS] [benchmark options]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_road.reset();
    if (g_summary.openThenSignCompanyMs > 0 && g_summary.pbkdf2Ms > 0 &&
        g_summary.pbkdf2OpenSslMs > 0) {
        std::printf("Summary: open-then-sign (company) %.2f ms; PBKDF2 nettle %.2f ms, OpenSSL "
                    "%.2f ms; open-then-sign / nettle PBKDF2 %.2f, / OpenSSL PBKDF2 %.2f\n",
                    g_summary.openThenSignCompanyMs, g_summary.pbkdf2Ms,
                    g_summary.pbkdf2OpenSslMs, g_summary.openThenSignCompanyMs / g_summary.pbkdf2Ms,
                    g_summary.openThenSignCompanyMs / g_summary.pbkdf2OpenSslMs);
        const double latencyMs = static_cast<double>(g_simulatorOptions.latency.count());
        std::printf("Service: %s, latency %.0f ms", g_simulatorOptions.tls ? "HTTPS" : "HTTP",
                    latencyMs);
        if (latencyMs > 0) {
            const double beyond = g_summary.openThenSignCompanyMs - g_summary.pbkdf2Ms;
            std::printf("; open-then-sign - nettle PBKDF2 = %.2f ms = %.2f x latency", beyond,
                        beyond / latencyMs);
        }
        std::printf("\n");
    }
    if (g_summary.besideSignMs > 0) {
        std::printf("Side by side: open-then-sign (company) %.2f ms; PBKDF2 nettle %.2f ms, "
                    "OpenSSL %.2f ms; open-then-sign / nettle PBKDF2 %.2f, / OpenSSL PBKDF2 %.2f",
                    g_summary.besideSignMs, g_summary.besidePbkdf2Ms,
                    g_summary.besidePbkdf2OpenSslMs,
                    g_summary.besideSignMs / g_summary.besidePbkdf2Ms,
                    g_summary.besideSignMs / g_summary.besidePbkdf2OpenSslMs);
        const double latencyMs = static_cast<double>(g_simulatorOptions.latency.count());
        if (latencyMs > 0) {
            const double beyond = g_summary.besideSignMs - g_summary.besidePbkdf2Ms;
            std::printf("; open-then-sign - nettle PBKDF2 = %.2f ms = %.2f x latency", beyond,
                        beyond / latencyMs);
        }
        std::printf("\n");
    }
    return 0;
}
