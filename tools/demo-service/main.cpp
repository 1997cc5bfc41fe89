// zentrika-demo-service: the certificate service simulator. Serves the service's HTTP API and
// an OpenID Connect provider on a loopback address with a demo data set generated at start.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "platform/FileUtil.h"
#include "tools/demo-service/ApiServer.h"
#include "tools/demo-service/ControlServer.h"
#include "tools/demo-service/DemoData.h"
#include "tools/demo-service/DemoReport.h"
#include "tools/demo-service/FaultPlan.h"
#include "tools/demo-service/OidcProvider.h"
#include "tools/demo-service/ServiceClock.h"
#include "tools/demo-service/ServiceOptions.h"
#include "tools/demo-service/TokenIssuer.h"

using namespace zentrika::demo;

namespace {

std::future<zentrika::crypto::RsaPrivateKey> GenerateKey() {
    return std::async(std::launch::async,
                      [] { return zentrika::crypto::RsaPrivateKey::Generate(2048); });
}

// The HTTPS identity for the loopback names, issued by the demo CA.
TlsIdentity LoopbackIdentity(const DemoData& data, zentrika::crypto::RsaPrivateKey key,
                             std::chrono::system_clock::time_point now) {
    auto certificate = data.ca->IssueLoopbackServer(key.PublicKey(), now - std::chrono::hours(24),
                                                    now + std::chrono::hours(24 * 365));
    return TlsIdentity{std::move(certificate), std::move(key)};
}

}  // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    try {
        options = ParseServiceOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "zentrika-demo-service: " << e.what() << "\n" << ServiceUsage();
        return 2;
    }
    if (options.showHelp) {
        std::cout << ServiceUsage();
        return 0;
    }

    // SIGINT and SIGTERM are taken by one waiting thread (blocked everywhere else, so the mask
    // is set before any thread starts); a closed client connection must not kill the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        const auto now = std::chrono::system_clock::now();
        auto signingKey = GenerateKey();
        std::optional<std::future<zentrika::crypto::RsaPrivateKey>> serverKey;
        if (options.tls) serverKey = GenerateKey();
        DemoData data = BuildDemoData(now);
        ServiceClock clock(options.controlledClock, now);
        OidcProvider oidc(data, options, clock, signingKey.get());
        if (data.FindUserByLogin(options.oidcUser) == nullptr)
            throw std::runtime_error("--oidc-user names no demo user: " + options.oidcUser);
        TokenIssuer tokens(clock, options.tokenLifetime, options.refreshLifetime);
        FaultPlan faults;
        for (const auto& fault : options.faults) faults.Add(fault);
        std::optional<TlsIdentity> tls;
        if (serverKey) tls = LoopbackIdentity(data, serverKey->get(), now);
        ApiServer server(data, options, oidc, tokens, faults, tls ? &*tls : nullptr);
        server.Bind();
        std::unique_ptr<ControlServer> control;
        std::optional<std::string> controlUrl;
        if (options.control) {
            control = std::make_unique<ControlServer>(
                clock, faults, tokens, server.Connections(),
                [&server](std::chrono::milliseconds down) { return server.Restart(down); });
            control->Bind(BindAddress(options.host));
            controlUrl = "http://" + control->HostAndPort();
        }

        if (options.caOutPath)
            zentrika::platform::WriteFileAtomic(*options.caOutPath,
                                                zentrika::AsBytes(data.caCertificatePem), 0644);
        if (options.describeJsonPath)
            WriteDescription(*options.describeJsonPath,
                             DescribeDemoData(data, server.BaseUrl(), options, oidc, controlUrl));
        std::cout << "LISTENING " << server.HostAndPort() << std::endl;
        if (control) std::cout << "CONTROL " << control->HostAndPort() << std::endl;
        PrintDemoListing(std::cout, data, server.BaseUrl(), options, oidc);

        // A listener's stop is lost when it comes before that listener has started to run (a
        // signal right after start-up), so the stopper repeats it until both have returned.
        std::atomic<bool> apiDone{false};
        std::atomic<bool> controlDone{control == nullptr};
        std::thread controlThread;
        if (control)
            controlThread = std::thread([&control, &controlDone] {
                control->Listen();
                controlDone = true;
            });
        std::thread stopper([&server, &control, &faults, &apiDone, &controlDone, stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            // Held requests end first, so the listeners' workers can finish.
            faults.Stop();
            while (!apiDone || !controlDone) {
                if (control && !controlDone) control->Stop();
                if (!apiDone) server.Stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        bool served = server.Listen();
        apiDone = true;
        // Listen also ends when the listener fails; wake the waiting thread then.
        if (!served) pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
        if (controlThread.joinable()) controlThread.join();
        return served ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "zentrika-demo-service: " << e.what() << "\n";
        return 1;
    }
}
