/*
 * Relays each loopback request to the target host and returns its answer, counting requests per
 * path along the way. The constructor binds the port before it starts the listener thread, and the
 * destructor stops the server before joining that thread. The counts and the optional rewriter
 * share one mutex. Each relayed answer, including a 502 for a failed upstream call, goes through
 * the rewriter before it is sent.
 */
#include "tests/keys/CountingProxy.h"

#include <stdexcept>

namespace zentrika::agent::test {

CountingProxy::CountingProxy(std::string targetHost, int targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
    auto relay = [this](const httplib::Request& request, httplib::Response& response) {
        Relay(request, response);
    };
    server_.Get(".*", relay);
    server_.Post(".*", relay);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor throws before the thread exists, so no thread is left unjoined.
    if (port_ <= 0) throw std::runtime_error("the proxy cannot bind a loopback port");
    // The socket already listens: requests wait in its backlog until the loop runs.
    listener_ = std::thread([this] { server_.listen_after_bind(); });
}

CountingProxy::~CountingProxy() {
    // stop() comes first because the listen loop never returns on its own, and join() would block
    // forever.
    server_.stop();
    if (listener_.joinable()) listener_.join();
}

std::string CountingProxy::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int CountingProxy::Count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

int CountingProxy::CountEndingWith(const std::string& suffix) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : counts_) {
        // Checking the size first keeps the subtraction from underflowing. For example, "/x/key"
        // with suffix "/key" compares from offset 2.
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            total += count;
        }
    }
    return total;
}

int CountingProxy::Total() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& entry : counts_) total += entry.second;
    return total;
}

void CountingProxy::SetRewriter(Rewriter rewriter) {
    std::lock_guard lock(mutex_);
    rewriter_ = std::move(rewriter);
}

void CountingProxy::Relay(const httplib::Request& request, httplib::Response& response) {
    Rewriter rewriter;
    {
        std::lock_guard lock(mutex_);
        ++counts_[request.path];
        // The rewriter is copied under the lock and called outside it, so it may call Count or
        // SetRewriter without deadlocking.
        rewriter = rewriter_;
    }
    httplib::Client client(targetHost_, targetPort_);
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers;
    if (request.has_header("Authorization")) {
        headers.emplace("Authorization", request.get_header_value("Authorization"));
    }
    const std::string contentType = request.get_header_value("Content-Type");
    const auto result = request.method == "POST"
                            ? client.Post(request.target, headers, request.body,
                                          contentType.empty() ? "application/json" : contentType)
                            : client.Get(request.target, headers);
    Answer answer;
    std::string answerType = "application/json";
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
        if (result->has_header("Content-Type"))
            answerType = result->get_header_value("Content-Type");
    } else {
        // A failed upstream call gives 502 with an empty body.
        answer.status = 502;
    }
    // The answer is held until the rewriter returns, so a test's action happens while the caller's
    // request is still in flight.
    if (rewriter) rewriter(request.path, answer);
    response.status = answer.status;
    response.set_content(answer.body, answerType);
}

}  // namespace zentrika::agent::test
