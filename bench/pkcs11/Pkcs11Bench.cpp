// What the PKCS#11 module adds to a signature beyond the key storage provider: both clients
// loaded in this process, the real demo agent and the simulator as processes, one agent for
// both. Each iteration signs once through each client, one right after the other, so that both
// see the same machine load; the medians and the module's overhead over the provider are
// reported as counters.
//
//   module_sign_ms      C_Sign with CKM_SHA256_RSA_PKCS (C_SignInit before, not timed)
//   provider_sign_ms    SHA-256 of the same message and SignHash of an opened key
//   overhead_pct        (module - provider) / provider, of the medians
// The second benchmark times what an application does for one signature from an opened
// session: C_SignInit + C_Sign against OpenKey + SignHash.
//
// Runs in a private temporary folder (HOME, runtime folder, store), never the user's files.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "platform/Crypto.h"
#include "tests/support/pkcs11/DemoRig.h"
#include "tests/support/PrivateEnvironment.h"
#include "tools/keytool/ProviderLibrary.h"

namespace {

using namespace zentrika;
using Clock = std::chrono::steady_clock;

constexpr char kProviderName[] = "Zentrika Key Storage Provider";

struct Rig {
    std::unique_ptr<test::pkcs11::Simulator> simulator;
    std::unique_ptr<test::pkcs11::DemoAgent> agent;
    std::shared_ptr<keytool::ProviderLibrary> provider;
    std::unique_ptr<keytool::ProviderSession> providerSession;
    void* module = nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    std::string keyName;

    Rig() {
        simulator = std::make_unique<test::pkcs11::Simulator>();
        agent = std::make_unique<test::pkcs11::DemoAgent>(*simulator, test::pkcs11::kDemoUser);
        const auto& loaded = agent->Loaded().front();
        keyName = loaded.keyName;
        provider = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName);
        providerSession = provider->OpenProvider();

        module = ::dlopen(ZENTRIKA_PKCS11_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
        if (get == nullptr || get(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK ||
            p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            throw std::runtime_error("the module does not open a session");
        CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
        Bytes id = crypto::FromHex(loaded.thumbprint);
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                  {CKA_ID, id.data(), id.size()}};
        CK_ULONG found = 0;
        if (p11->C_FindObjectsInit(session, pattern, 2) != CKR_OK ||
            p11->C_FindObjects(session, &privateKey, 1, &found) != CKR_OK || found != 1)
            throw std::runtime_error("the module does not show the key");
        p11->C_FindObjectsFinal(session);
    }
    ~Rig() {
        p11->C_Finalize(nullptr);
        ::dlclose(module);
        providerSession.reset();
        provider.reset();
        agent.reset();
        simulator.reset();
    }

    void ModuleSignInit() {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (p11->C_SignInit(session, &mechanism, privateKey) != CKR_OK)
            throw std::runtime_error("C_SignInit failed");
    }
    void ModuleSign(Bytes& message) {
        std::uint8_t signature[512];
        CK_ULONG length = sizeof signature;
        if (p11->C_Sign(session, message.data(), message.size(), signature, &length) != CKR_OK)
            throw std::runtime_error("C_Sign failed");
        benchmark::DoNotOptimize(signature);
    }
};

std::unique_ptr<Rig> g_rig;
Rig& TheRig() {
    if (!g_rig) g_rig = std::make_unique<Rig>();
    return *g_rig;
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Report(benchmark::State& state, const std::vector<double>& module,
            const std::vector<double>& provider) {
    const double m = Median(module), p = Median(provider);
    state.counters["module_sign_ms"] = m;
    state.counters["provider_sign_ms"] = p;
    state.counters["overhead_pct"] = p > 0 ? 100.0 * (m - p) / p : 0;
}

void BM_SignModuleVsProvider(benchmark::State& state) {
    Rig& rig = TheRig();
    Bytes message(1024, 'm');
    const auto key = rig.providerSession->OpenKey(rig.keyName);
    std::vector<double> module, provider;
    for (auto _ : state) {
        rig.ModuleSignInit();
        auto start = Clock::now();
        rig.ModuleSign(message);
        module.push_back(MsSince(start));

        start = Clock::now();
        const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, message);
        benchmark::DoNotOptimize(key.SignHash(hash, crypto::HashAlgorithm::Sha256));
        provider.push_back(MsSince(start));
    }
    Report(state, module, provider);
}

void BM_OpenAndSignModuleVsProvider(benchmark::State& state) {
    Rig& rig = TheRig();
    Bytes message(1024, 'm');
    std::vector<double> module, provider;
    for (auto _ : state) {
        auto start = Clock::now();
        rig.ModuleSignInit();
        rig.ModuleSign(message);
        module.push_back(MsSince(start));

        start = Clock::now();
        const auto key = rig.providerSession->OpenKey(rig.keyName);
        const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, message);
        benchmark::DoNotOptimize(key.SignHash(hash, crypto::HashAlgorithm::Sha256));
        provider.push_back(MsSince(start));
    }
    Report(state, module, provider);
}

BENCHMARK(BM_SignModuleVsProvider)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_OpenAndSignModuleVsProvider)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    const test::PrivateEnvironment environment("zbench");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig.reset();
    return 0;
}
