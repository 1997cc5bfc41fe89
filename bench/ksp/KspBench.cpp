// OpenKey and SignHash through the provider's table against the real pipe server (its sign
// service signs with an in-memory key), beside a direct OpenSSL signature with the same key.
// After the runs, prints what the provider adds to each signature.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/ksp/KspHarness.h"

namespace zentrika::test::ksp {
namespace {

// The agent and an opened key, shared by the benchmarks.
struct Session {
    Session() {
        agent.Start();
        opened = OpenKey(provider.get());
        if (opened.status != ERROR_SUCCESS) std::abort();
    }
    Agent agent;
    ProviderHandle provider;
    OpenResult opened;
};

Session& Shared() {
    static Session session;
    return session;
}

const Bytes& Hash() {
    static const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("bench"));
    return hash;
}

void BM_KspOpenKey(benchmark::State& state) {
    Session& session = Shared();
    for (auto _ : state) {
        OpenResult opened = OpenKey(session.provider.get());
        if (opened.status != ERROR_SUCCESS) state.SkipWithError("OpenKey failed");
    }
}
BENCHMARK(BM_KspOpenKey)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KspSignHash(benchmark::State& state) {
    Session& session = Shared();
    const auto& table = SharedProvider().Table();
    Bytes hash = Hash();
    std::vector<std::uint8_t> signature(256);
    for (auto _ : state) {
        DWORD size = 0;
        if (table.SignHash(session.provider.get(), session.opened.key->Handle(), nullptr,
                           hash.data(), static_cast<DWORD>(hash.size()), signature.data(), 256,
                           &size, NCRYPT_PAD_PKCS1_FLAG) != ERROR_SUCCESS) {
            state.SkipWithError("SignHash failed");
        }
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_KspSignHash)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KspSignatureSizeQuery(benchmark::State& state) {
    Session& session = Shared();
    const auto& table = SharedProvider().Table();
    for (auto _ : state) {
        DWORD size = 0;
        table.SignHash(session.provider.get(), session.opened.key->Handle(), nullptr, nullptr, 0,
                       nullptr, 0, &size, 0);
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_KspSignatureSizeQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenSslSignHash(benchmark::State& state) {
    const crypto::RsaPrivateKey& key = SharedKeyMaterial().key;
    for (auto _ : state) {
        Bytes signature =
            key.SignHash(Hash(), crypto::HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1());
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_OpenSslSignHash)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the real time per iteration of every run, kept by name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // Adjusted times are in the run's unit; the multiplier turns seconds into it.
                microseconds[run.benchmark_name()] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                    1e6;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> microseconds;
};

}  // namespace
}  // namespace zentrika::test::ksp

int main(int argc, char** argv) {
    using zentrika::test::ksp::RecordingReporter;
    // A private folder for the pipe, the secret and the protection key.
    const zentrika::test::PrivateEnvironment environment("zbench");

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& times = reporter.microseconds;
    const auto sign = times.find("BM_KspSignHash/real_time");
    const auto direct = times.find("BM_OpenSslSignHash/real_time");
    if (sign != times.end() && direct != times.end()) {
        std::printf(
            "\nProvider overhead per signature: %.1f us (%.1f us through the provider, "
            "%.1f us signing directly)\n",
            sign->second - direct->second, sign->second, direct->second);
    }
    const auto open = times.find("BM_KspOpenKey/real_time");
    if (open != times.end()) {
        std::printf("Provider cost per OpenKey: %.1f us\n", open->second);
    }
    benchmark::Shutdown();
    return 0;
}
