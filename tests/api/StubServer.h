/*
 * A scripted HTTP stub for tests. The constructor binds a loopback port, starts the listener on
 * its own thread and waits until it serves. Every GET or POST then passes through Serve, which
 * records the request and picks a reply by method and query-less path. A queued one-shot reply
 * wins, then the standing reply, then the default. Tests script replies with On, OnNext and
 * SetDefault and read the log back with Requests or RequestsTo. All of these share one mutex with
 * Serve.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace zentrika::agent::test {

// A local HTTP server on 127.0.0.1 (port chosen by the system) answering with scripted replies,
// for the statuses and bodies the certificate service simulator never produces. It records
// every request as it arrived on the wire.
class StubServer {
public:
    // The delay is slept before answering, so a test can hold a reply. Zero answers at once.
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::chrono::milliseconds delay{0};
    };
    struct Recorded {
        std::string method;
        std::string target;  // path and query exactly as sent
        std::string body;
        std::string contentType;
        // Kept apart from the header value, so an empty Authorization header can be told from a
        // missing one.
        bool hasAuthorization = false;
        std::string authorization;
    };

    StubServer() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Serve(request, response);
        };
        // The pattern matches every path, so any GET or POST reaches Serve. Other methods are not
        // routed here.
        server_.Get(R"(.*)", handler);
        server_.Post(R"(.*)", handler);
        // The port is chosen by the system and returned. BaseUrl builds its address from this
        // value.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop(). The destructor therefore stops the server first
        // and then joins this thread.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waiting here keeps a test's first request from racing the listener's start.
        zentrika::test::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(30));
    }
    ~StubServer() {
        server_.stop();
        thread_.join();
    }
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Scripts the reply to `method` on `path` (no query part).
    void On(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier standing reply for the same method and path.
        replies_[{method, path}] = std::move(reply);
    }

    // Scripts one reply to `method` on `path` that comes before the standing one (queued
    // after earlier ones).
    void OnNext(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        next_[{method, path}].push_back(std::move(reply));
    }

    // The reply to anything not scripted (404 by default).
    void SetDefault(Reply reply) {
        std::lock_guard lock(mutex_);
        default_ = std::move(reply);
    }

    std::vector<Recorded> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Recorded> RequestsTo(const std::string& path) const {
        std::vector<Recorded> matching;
        for (auto& request : Requests()) {
            // Compares only the part before '?'. With no '?', find gives npos and the whole target
            // is used. For example, "/v1/x?a=1" matches "/v1/x".
            if (request.target.substr(0, request.target.find('?')) == path) {
                matching.push_back(request);
            }
        }
        return matching;
    }

private:
    void Serve(const httplib::Request& request, httplib::Response& response) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            // Starts from the default, then is overridden by a standing reply, then by a queued
            // one.
            reply = default_;
            Recorded recorded{request.method,
                              request.target,
                              request.body,
                              request.get_header_value("Content-Type"),
                              request.has_header("Authorization"),
                              request.get_header_value("Authorization")};
            requests_.push_back(std::move(recorded));
            const std::string path = request.target.substr(0, request.target.find('?'));
            auto found = replies_.find({request.method, path});
            if (found != replies_.end()) reply = found->second;
            auto queued = next_.find({request.method, path});
            // A drained queue stays in the map but is empty, so later requests fall back to the
            // standing reply.
            if (queued != next_.end() && !queued->second.empty()) {
                reply = std::move(queued->second.front());
                queued->second.pop_front();
            }
        }
        // Sleeps after the lock is released, so a held reply doesn't block recording or scripting
        // meanwhile.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        response.status = reply.status;
        // With an empty body only the status is set, and no content or content type is sent.
        if (!reply.body.empty()) response.set_content(reply.body, reply.contentType.c_str());
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Reply> replies_;
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> next_;
    Reply default_{404, "not scripted", "text/plain", {}};
    std::vector<Recorded> requests_;
};

}  // namespace zentrika::agent::test
