#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "tools/demo-service/ConnectionLog.h"
#include "tools/demo-service/DemoData.h"
#include "tools/demo-service/FaultPlan.h"
#include "tools/demo-service/OidcProvider.h"
#include "tools/demo-service/ServiceOptions.h"
#include "tools/demo-service/TokenIssuer.h"

namespace zentrika::demo {

// The certificate and key an HTTPS listener presents.
struct TlsIdentity {
    crypto::X509Certificate certificate;
    crypto::RsaPrivateKey key;
};

// The certificate service's HTTP API and the companies' identity providers, on one loopback
// listener.
class ApiServer {
public:
    // Serves HTTPS when `tls` is given, plain HTTP otherwise. Every request first passes the
    // configured latency and the faults of `faults`.
    ApiServer(const DemoData& data, const ServiceOptions& options, OidcProvider& oidc,
              TokenIssuer& tokens, FaultPlan& faults, const TlsIdentity* tls = nullptr);

    // Binds the configured loopback address and port; returns the bound port. Throws
    // std::runtime_error when the address cannot be bound (for example a port in use).
    int Bind();
    // "http://127.0.0.1:<port>" or "https://[::1]:<port>"; valid after Bind.
    const std::string& BaseUrl() const { return baseUrl_; }
    // "127.0.0.1:<port>" or "[::1]:<port>".
    std::string HostAndPort() const;
    // Serves until Stop, across restarts.
    bool Listen();
    void Stop();
    // Closes the listener and every connection, as a service that restarts does, stays down
    // (connections refused) for `down`, then listens again on the same address and port with
    // the same data, tokens and faults. Returns once it listens again; false when the server
    // stopped meanwhile or a restart is under way already.
    bool Restart(std::chrono::milliseconds down);
    // The connections the clients used.
    ConnectionLog& Connections() { return connections_; }

private:
    // A listener with every option and route, not yet bound.
    std::unique_ptr<httplib::Server> MakeServer();
    void Routes(httplib::Server& server);
    // The latency and the injected faults; answers the request itself when a fault says so.
    httplib::Server::HandlerResponse Misbehave(const httplib::Request& req, httplib::Response& res);
    void AuthRoutes();
    void QueryRoutes();
    void KeyRoutes();
    void ExternalRoutes();
    // The user of the request's bearer token; answers 401 itself and returns nullptr when the
    // token is missing, unknown or expired.
    const DemoUser* Authenticate(const httplib::Request& req, httplib::Response& res) const;

    const DemoData& data_;
    const ServiceOptions& options_;
    OidcProvider& oidc_;
    TokenIssuer& tokens_;
    FaultPlan& faults_;
    ConnectionLog connections_;
    const TlsIdentity* tls_;
    // The listener; replaced by a restart (under mutex_).
    std::unique_ptr<httplib::Server> server_;
    // The listener MakeServer is adding routes to.
    httplib::Server* routing_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<std::chrono::milliseconds> restartDown_;
    // When the restart first stopped the listener: the time down counts from there, however
    // long the listener's held requests take to end.
    std::optional<std::chrono::steady_clock::time_point> downSince_;
    long restarts_ = 0;
    std::string host_;
    int port_ = 0;
    std::string baseUrl_;
};

}  // namespace zentrika::demo
