#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>

#include "tools/demo-service/ConnectionLog.h"
#include "tools/demo-service/FaultPlan.h"
#include "tools/demo-service/ServiceClock.h"
#include "tools/demo-service/TokenIssuer.h"

namespace zentrika::demo {

// The test-only control channel (--control): a plain-HTTP listener on the simulator's loopback
// address and a port of its own, never subject to latency or faults. Tests use it at run time
// to move the controlled clock, add and clear faults, forget access tokens, restart the
// service's listener and see which
// requests arrived (so they wait on a condition instead of sleeping) and how many connections
// and TLS handshakes the clients used.
class ControlServer {
public:
    // Restarts the service's listener, down for the given time; false when it cannot.
    using RestartListener = std::function<bool(std::chrono::milliseconds)>;

    ControlServer(ServiceClock& clock, FaultPlan& faults, TokenIssuer& tokens,
                  const ConnectionLog& connections, RestartListener restart = {});

    // Binds `address` on a port the system picks; returns it.
    int Bind(const std::string& address);
    std::string HostAndPort() const;
    bool Listen();
    void Stop();

private:
    void Routes();

    ServiceClock& clock_;
    FaultPlan& faults_;
    TokenIssuer& tokens_;
    const ConnectionLog& connections_;
    RestartListener restart_;
    httplib::Server server_;
    std::string host_;
    int port_ = 0;
};

}  // namespace zentrika::demo
