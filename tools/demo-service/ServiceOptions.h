#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/demo-service/FaultPlan.h"

namespace zentrika::demo {

// Command-line settings of the simulator.
struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: the system picks a free port
    std::chrono::seconds tokenLifetime{3600};
    std::chrono::seconds refreshLifetime{14 * 24 * 3600};
    std::chrono::seconds idTokenLifetime{300};
    std::chrono::seconds authorizationCodeLifetime{60};
    bool oidcDeny = false;
    std::string oidcUser = "ana.garcia";  // user name or e-mail the provider signs in
    std::vector<std::string> oidcRedirectUris = {
        "http://127.0.0.1:8400/callback/",
        "http://localhost:8400/callback/",
        "http://[::1]:8400/callback/",
    };
    std::optional<std::string> describeJsonPath;
    // Expiry follows a clock that stands still until the control channel advances it.
    bool controlledClock = false;
    std::vector<Fault> faults;                // in force from the start
    bool control = false;                     // a loopback control listener for tests
    bool tls = false;                         // HTTPS with a certificate of the demo CA
    std::optional<std::string> caOutPath;     // where to write the demo CA certificate (PEM)
    std::chrono::milliseconds latency{0};     // added before every answer of the service
    // How long a kept connection waits for its client's next request. A kept connection
    // that is idle when the service stops holds the stop up to this long.
    std::chrono::seconds keepAlive{5};
    bool verbose = false;  // one line per request on stderr
    bool showHelp = false;
};

// Throws std::invalid_argument with a message for the user on a bad command line.
ServiceOptions ParseServiceOptions(const std::vector<std::string>& args);

std::string ServiceUsage();

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);
// The address to bind: "localhost" becomes 127.0.0.1; others are returned as given.
std::string BindAddress(const std::string& host);

}  // namespace zentrika::demo
