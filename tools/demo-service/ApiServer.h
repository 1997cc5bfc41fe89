#pragma once

#include <httplib.h>

#include <memory>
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
    // Serves until Stop.
    bool Listen();
    void Stop();
    // The connections the clients used.
    ConnectionLog& Connections() { return connections_; }

private:
    void Routes();
    // The latency and the injected faults; answers the request itself when a fault says so.
    httplib::Server::HandlerResponse Misbehave(const httplib::Request& req,
                                               httplib::Response& res);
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
    std::unique_ptr<httplib::Server> server_;
    std::string host_;
    int port_ = 0;
    std::string baseUrl_;
};

}  // namespace zentrika::demo
