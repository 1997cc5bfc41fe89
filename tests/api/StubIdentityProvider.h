/*
 * Runs a loopback HTTP server on its own thread that plays both the certificate service's external
 * sign-in endpoints and an OpenID Connect provider. Each route, except the authorization endpoint,
 * answers with one of the public Reply fields, and every route appends what it received to its own
 * list under one mutex, so the test thread can read copies while the server thread writes. The
 * default replies make a complete successful flow: the config's Authority and the discovery
 * document both point back at this same server, so a test changes only the reply under test. The
 * constructor returns once the server reports it is running, and the destructor stops it and joins
 * the thread.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace zentrika::agent::test {

// A scripted certificate service and identity provider on 127.0.0.1 (port chosen by the
// system), for the answers the simulator never gives: incomplete provider settings, a
// discovery document without an endpoint, a token endpoint answering null, an exchange answer
// without access token. Its authorization endpoint redirects like a real one (code and the
// request's state); everything else answers as scripted and is recorded.
class StubIdentityProvider {
public:
    // A scripted answer: the status, and a body that is sent as application/json only when it is
    // not empty, so an empty body gives an answer with no content.
    struct Reply {
        int status = 200;
        std::string body;
    };
    // What one request carried, kept so tests can check escaping, form encoding, content type and
    // that no bearer token was sent.
    struct Recorded {
        std::string target;
        std::string body;
        std::string contentType;
        bool hasAuthorization = false;
    };

    // The port is bound first because every default reply below embeds BaseUrl(), which needs the
    // chosen port.
    StubIdentityProvider() {
        // Binding port 0 lets the system pick a free port, which avoids clashes between tests
        // running in parallel.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The Authority ends in "/", and discovery is then requested at "/idp/.well-known/...",
        // which is how the flow tests show that the trailing slash is dropped.
        config = {200, R"({"Authority":")" + BaseUrl() +
                           R"(/idp/","ClientId":"stub client",)"
                           R"("Scope":""})"};
        discovery = {200, R"({"issuer":"x","authorization_endpoint":")" + BaseUrl() +
                              R"(/idp/authorize","token_endpoint":")" + BaseUrl() +
                              R"(/idp/token"})"};
        // The id_token only has the three-part shape; nothing here signs it, and the access_token
        // is a value the flow is expected to ignore.
        token = {200, R"({"id_token":"header.payload.signature","access_token":"ignored"})"};
        exchange = {200, R"({"AccessToken":"api-access","RefreshToken":"api-refresh",)"
                         R"("ExpiresAtUtc":"2999-01-01T00:00:00+00:00","UserName":"ana"})"};
        // Base64 text that decodes to a few bytes, enough for the key fields to be non-empty.
        keys = {200,
                R"({"PublicKey":"pk","EncryptedPrivateKey":"AQID","Salt":"BAU=","Iv":"Bg=="})"};

        server_.Get("/v1/auth/token/external/config",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        Answer(req, res, config, configRequests_);
                    });
        server_.Get("/idp/.well-known/openid-configuration",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        Answer(req, res, discovery, discoveryRequests_);
                    });
        // Acts like a real authorization endpoint: it sends a 302 back to the client's
        // redirect_uri with a fixed code and the request's own state, re-encoded, so a client that
        // checks state accepts it. The code holds a "+" and a space so that tests can check how it
        // is encoded again in the token exchange.
        server_.Get("/idp/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req, authorizeRequests_);
            res.status = 302;
            res.set_header("Location",
                           req.get_param_value("redirect_uri") + "?code=stub%2Bcode%20one&state=" +
                               httplib::detail::encode_query_param(req.get_param_value("state")));
        });
        server_.Post("/idp/token", [this](const httplib::Request& req, httplib::Response& res) {
            Answer(req, res, token, tokenRequests_);
        });
        server_.Post("/v1/auth/token/external",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         Answer(req, res, exchange, exchangeRequests_);
                     });
        server_.Get("/v1/auth/keys", [this](const httplib::Request& req, httplib::Response& res) {
            Answer(req, res, keys, keysRequests_);
        });
        // listen_after_bind blocks, so it runs on its own thread using the socket bound above.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Without this wait, a test could send its first request before the server loop accepts
        // connections.
        zentrika::test::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(30));
    }
    // stop() makes listen_after_bind return, so join cannot hang on a running loop.
    ~StubIdentityProvider() {
        server_.stop();
        thread_.join();
    }
    StubIdentityProvider(const StubIdentityProvider&) = delete;
    StubIdentityProvider& operator=(const StubIdentityProvider&) = delete;

    // Has no trailing "/"; callers add the path.
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Scripted answers; set them before the attempt starts.
    Reply config, discovery, token, exchange, keys;

    std::vector<Recorded> ConfigRequests() const { return Copy(configRequests_); }
    std::vector<Recorded> DiscoveryRequests() const { return Copy(discoveryRequests_); }
    std::vector<Recorded> AuthorizeRequests() const { return Copy(authorizeRequests_); }
    std::vector<Recorded> TokenRequests() const { return Copy(tokenRequests_); }
    std::vector<Recorded> ExchangeRequests() const { return Copy(exchangeRequests_); }

private:
    // Shared by every handler; the lock is needed because the handlers run on server threads while
    // tests read through Copy on their own thread.
    void Record(const httplib::Request& req, std::vector<Recorded>& list) {
        std::lock_guard lock(mutex_);
        list.push_back({req.target, req.body, req.get_header_value("Content-Type"),
                        req.has_header("Authorization")});
    }
    // Records before answering, so a request shows up in the list even when its reply is an error
    // status.
    void Answer(const httplib::Request& req, httplib::Response& res, const Reply& reply,
                std::vector<Recorded>& list) {
        Record(req, list);
        res.status = reply.status;
        if (!reply.body.empty()) res.set_content(reply.body, "application/json");
    }
    // Returns a copy taken under the lock, so a test never walks a vector that a handler may be
    // growing.
    std::vector<Recorded> Copy(const std::vector<Recorded>& list) const {
        std::lock_guard lock(mutex_);
        return list;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    // One list per route, in the same order as the routes registered in the constructor.
    std::vector<Recorded> configRequests_, discoveryRequests_, authorizeRequests_, tokenRequests_,
        exchangeRequests_, keysRequests_;
};

}  // namespace zentrika::agent::test
