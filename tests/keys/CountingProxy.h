#pragma once

// A loopback HTTP relay between the agent and the certificate service simulator: it counts the
// requests per path and can rewrite an answer, so tests see how often the agent asks for keys
// and can hand it answers the simulator never gives.

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zentrika::agent::test {

class CountingProxy {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    // Called with the request path and the simulator's answer; may change the answer.
    using Rewriter = std::function<void(const std::string& path, Answer& answer)>;

    CountingProxy(std::string targetHost, int targetPort);
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string BaseUrl() const;
    // Requests seen so far whose path is exactly `path`.
    int Count(const std::string& path) const;
    // Requests seen so far whose path ends with `suffix`.
    int CountEndingWith(const std::string& suffix) const;
    int Total() const;

    void SetRewriter(Rewriter rewriter);

private:
    void Relay(const httplib::Request& request, httplib::Response& response);

    std::string targetHost_;
    int targetPort_;
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    Rewriter rewriter_;
};

}  // namespace zentrika::agent::test
