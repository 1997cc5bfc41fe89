// Cost of one SignHash of a company certificate (certificate key request, PBKDF2, three RSA
// imports, two RSA-OAEP unwraps, the signature), against the simulator on loopback, compared
// with the PBKDF2-HMAC-SHA256 run of 100000 iterations inside it. Runs in a private temporary
// folder and remembers nothing, so that it never touches the user's files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/PrivateEnvironment.h"
#include "tests/support/SimulatorProcess.h"
#include "agent/ClientRuntimeContext.h"
#include "agent/keys/KeyHierarchy.h"

namespace {

using zentrika::AsBytes;
using zentrika::Bytes;
namespace agent = zentrika::agent;
namespace crypto = zentrika::crypto;

// SignInto compares this id with each entry of the simulator's description, and every SignHash
// call passes it. If no entry matches, no certificate is registered with CertService.
constexpr const char* kCompanyCertificate = "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e1";

// Each holds the mean milliseconds per iteration of one benchmark. MeasureMillis writes it after
// that benchmark's loop, and main reads it afterwards for the summary lines. A value still at its
// initial zero means the benchmark did not run, and main then skips the line that needs it.
std::atomic<double> g_signMillis{0};
std::atomic<double> g_pbkdf2Millis{0};
std::atomic<double> g_pbkdf2OpenSslMillis{0};

// Remembers nothing: the benchmark signs in without keeping a session.
class NoCredentialStore : public agent::ICredentialStore {
public:
    // Returning no token means the context never resumes a stored session, so every run signs in
    // afresh. The save and clear calls drop whatever they receive.
    std::optional<zentrika::SecretString> TryLoadRefreshToken() override { return std::nullopt; }
    void SaveRefreshToken(std::string_view) override {}
    void ClearRefreshToken() override {}
};

// Members are destroyed in reverse order, so the context is torn down before the simulator it
// talks to.
struct SignedIn {
    std::unique_ptr<zentrika::test::SimulatorProcess> simulator;
    std::unique_ptr<agent::ClientRuntimeContext> context;
};
// Points at main's local SignedIn only after SignInto succeeds. The benchmarks dereference it
// without a check, so they must run only inside main's RunSpecifiedBenchmarks.
SignedIn* g_session = nullptr;

// The order is: start the simulator, build the context on its URL, log in, set the master
// password, then register the certificate. A refused master password throws, which main reports
// and turns into exit status 1.
void SignInto(SignedIn& session) {
    session.simulator = zentrika::test::SimulatorProcess::Start();
    const auto& description = session.simulator->description();
    session.context = std::make_unique<agent::ClientRuntimeContext>(
        session.simulator->BaseUrl(), std::make_shared<NoCredentialStore>());
    // The first user in the simulator's description supplies the user name, the password and the
    // master password.
    const auto& user = description["Users"][0];
    session.context->SessionService()
        .Login(user["UserName"], zentrika::SecretString(user["Password"].get<std::string>()), false);
    if (!session.context->MasterPasswordService().TrySetFromPlainText(
            user["MasterPassword"].get<std::string>())) {
        throw std::runtime_error("the master password was refused");
    }
    // Every description entry is checked, but only the one whose id equals kCompanyCertificate is
    // registered. It is registered with Company kind, whatever the description says.
    for (const auto& entry : description["Certificates"]) {
        if (entry["Id"] != kCompanyCertificate) continue;
        agent::CertificateWithPublicDto certificate;
        certificate.Id = entry["Id"];
        certificate.CompanyId = entry["CompanyId"];
        certificate.Thumbprint = entry["Thumbprint"];
        certificate.PublicPart = entry["PublicPart"];
        certificate.Kind = agent::CertificateKind::Company;
        session.context->CertService().UpdateCertificates(
            std::vector<agent::CertificateWithPublicDto>{certificate});
    }
}

// Only work() is inside the timed span, not the loop bookkeeping. The mean is stored only if at
// least one iteration ran. For example, iterations of 40, 42 and 44 ms store 42.
template <class Work>
void MeasureMillis(benchmark::State& state, std::atomic<double>& mean, Work work) {
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
        ++runs;
    }
    if (runs > 0) mean = total / static_cast<double>(runs);
}

void BM_SignHashCompanyCertificate(benchmark::State& state) {
    // The hash is computed once, so each iteration measures only the signature path.
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("factura"));
    auto& signer = g_session->context->SignService();
    // The company keys are cached after the first signature, as in a running agent.
    signer.SignHash(hash, kCompanyCertificate, crypto::SignaturePadding::Pkcs1());
    MeasureMillis(state, g_signMillis, [&] {
        benchmark::DoNotOptimize(
            signer.SignHash(hash, kCompanyCertificate, crypto::SignaturePadding::Pkcs1()));
    });
}
// UseRealTime reports wall time, because the signature waits on the simulator over loopback and
// not only on this thread's CPU.
BENCHMARK(BM_SignHashCompanyCertificate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pbkdf2HmacSha256_100000(benchmark::State& state) {
    // The fixed salt makes every iteration perform the same derivation.
    const Bytes salt(16, 0x5A);
    MeasureMillis(state, g_pbkdf2Millis, [&] {
        benchmark::DoNotOptimize(
            agent::key_hierarchy::DeriveUserKeyEncryptionKey(AsBytes("Maestra-Ana-2025!"), salt));
    });
}
BENCHMARK(BM_Pbkdf2HmacSha256_100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same derivation through OpenSSL, which re-keys its HMAC for every inner hash.
void BM_Pbkdf2HmacSha256_100000_OpenSsl(benchmark::State& state) {
    // This uses the same password and salt, with 100000 iterations and a 32-byte output, so the
    // two PBKDF2 means are comparable in main's second summary line.
    const Bytes salt(16, 0x5A);
    MeasureMillis(state, g_pbkdf2OpenSslMillis, [&] {
        benchmark::DoNotOptimize(
            crypto::Pbkdf2HmacSha256OpenSsl(AsBytes("Maestra-Ana-2025!"), salt, 100000, 32));
    });
}
BENCHMARK(BM_Pbkdf2HmacSha256_100000_OpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The environment lives for all of main, so the temporary folder outlives the session, which
    // is destroyed at the end of the inner block.
    const zentrika::test::PrivateEnvironment environment("zbench-keys");

    int status = 0;
    {
        SignedIn session;
        try {
            // Sign-in happens before benchmark::Initialize, and g_session is set only after it
            // succeeds.
            SignInto(session);
            g_session = &session;
            benchmark::Initialize(&argc, argv);
            if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            // For example, a 120 ms signature and a 100 ms derivation print a ratio of 1.20.
            if (g_signMillis > 0 && g_pbkdf2Millis > 0) {
                std::printf(
                    "Summary: SignHash %.2f ms, PBKDF2-HMAC-SHA256 x100000 %.2f ms, ratio %.2f\n",
                    g_signMillis.load(), g_pbkdf2Millis.load(), g_signMillis / g_pbkdf2Millis);
            }
            // A ratio above 1 means the OpenSSL derivation was faster.
            if (g_pbkdf2Millis > 0 && g_pbkdf2OpenSslMillis > 0) {
                std::printf("PBKDF2-HMAC-SHA256 x100000: nettle %.2f ms, OpenSSL %.2f ms, "
                            "nettle/OpenSSL %.2f\n",
                            g_pbkdf2Millis.load(), g_pbkdf2OpenSslMillis.load(),
                            g_pbkdf2Millis / g_pbkdf2OpenSslMillis);
            }
        } catch (const std::exception& e) {
            // Any exception from sign-in or from the benchmarks ends up here and gives exit status
            // 1.
            std::fprintf(stderr, "bench_keys: %s\n", e.what());
            status = 1;
        }
        // The pointer is cleared before the session it points at goes out of scope.
        g_session = nullptr;
    }
    return status;
}
