// zentrika-demo-service: the certificate service simulator. Serves the service's HTTP API and
// an OpenID Connect provider on a loopback address with a demo data set generated at start.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#include "tools/demo-service/ApiServer.h"
#include "tools/demo-service/DemoData.h"
#include "tools/demo-service/DemoReport.h"
#include "tools/demo-service/OidcProvider.h"
#include "tools/demo-service/ServiceOptions.h"
#include "tools/demo-service/TokenIssuer.h"

using namespace zentrika::demo;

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
        auto signingKey = std::async(
            std::launch::async, [] { return zentrika::crypto::RsaPrivateKey::Generate(2048); });
        DemoData data = BuildDemoData(now);
        OidcProvider oidc(data, options, signingKey.get());
        if (data.FindUserByLogin(options.oidcUser) == nullptr)
            throw std::runtime_error("--oidc-user names no demo user: " + options.oidcUser);
        TokenIssuer tokens(options.tokenLifetime, options.refreshLifetime);
        ApiServer server(data, options, oidc, tokens);
        server.Bind();

        if (options.describeJsonPath)
            WriteDescription(*options.describeJsonPath,
                             DescribeDemoData(data, server.BaseUrl(), options, oidc));
        std::cout << "LISTENING " << server.HostAndPort() << std::endl;
        PrintDemoListing(std::cout, data, server.BaseUrl(), options, oidc);

        std::thread stopper([&server, stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            server.Stop();
        });
        bool served = server.Listen();
        // Listen also ends when the listener fails; wake the waiting thread then.
        if (!served) pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
        return served ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "zentrika-demo-service: " << e.what() << "\n";
        return 1;
    }
}
