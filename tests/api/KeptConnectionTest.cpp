// Connections kept between operations: one connection serves consecutive operations,
// concurrent operations each get their own, a GET whose kept connection the server closed is
// sent once more on a new connection, and a POST is never sent on a kept connection nor twice.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/HttpClient.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

// A minimal HTTP/1.1 server on 127.0.0.1 that numbers its connections and, per request,
// either answers (keeping the connection open) or closes the connection without a word.
class ConnectionCountingServer {
public:
    struct Request {
        int connection;
        std::string method;
    };
    // Decides, for the n-th request (from 0) arriving on a connection that has already
    // carried `earlier` requests, whether to answer it.
    using Policy = std::function<bool(std::size_t n, std::size_t earlier)>;

    explicit ConnectionCountingServer(Policy policy) : policy_(std::move(policy)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~ConnectionCountingServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() const { return connections_; }

private:
    void AcceptLoop() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int id = connections_++;
            workers_.emplace_back([this, client, id] { Serve(client, id); });
        }
    }

    // Reads one request head (the tests send no bodies longer than the head's buffer).
    bool ReadRequest(int client, std::string& method) {
        std::string data;
        char buffer[4096];
        while (data.find("\r\n\r\n") == std::string::npos) {
            pollfd waiting{client, POLLIN, 0};
            if (stopping_) return false;
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        method = data.substr(0, data.find(' '));
        // Whatever body came is consumed with the head: the tests' bodies are tiny.
        return true;
    }

    void Serve(int client, int id) {
        std::size_t carried = 0;
        std::string method;
        while (ReadRequest(client, method)) {
            bool answer;
            {
                std::lock_guard lock(mutex_);
                answer = policy_(requests_.size(), carried);
                requests_.push_back({id, method});
            }
            if (!answer) break;
            ++carried;
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(client);
    }

    Policy policy_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched only by the acceptor, joined after it
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

HttpResponse GetOnce(const std::string& url) {
    HttpClient client;  // one operation: its own client, as the session service makes them
    return client.Get(url);
}

TEST(KeptConnectionTest, ConsecutiveOperationsShareOneConnection) {
    ConnectionCountingServer server([](std::size_t, std::size_t) { return true; });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(GetOnce(server.Url("/v1/companies")).StatusCode, 200);
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests) EXPECT_EQ(request.connection, requests[0].connection);
}

TEST(KeptConnectionTest, ConcurrentOperationsUseConnectionsOfTheirOwn) {
    ConnectionCountingServer server([](std::size_t, std::size_t) { return true; });
    constexpr int kThreads = 6, kRounds = 20;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    if (GetOnce(server.Url("/v1/companies")).StatusCode == 200) ++succeeded;
                } catch (const Error&) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded, kThreads * kRounds);
    // Never more connections than operations that could run at once, plus the handles the
    // pool closes beyond its idle limit; far fewer than one per request.
    EXPECT_LT(server.Connections(), kThreads * kRounds);
}

TEST(KeptConnectionTest, GetOnAConnectionTheServerClosedIsSentOnceMoreOnANewOne) {
    // Every connection answers one request and drops the next one it is given.
    ConnectionCountingServer server([](std::size_t, std::size_t earlier) { return earlier == 0; });
    EXPECT_EQ(GetOnce(server.Url("/a")).StatusCode, 200);
    EXPECT_EQ(GetOnce(server.Url("/b")).StatusCode, 200);
    const auto requests = server.Requests();
    // The first request; the second dropped on the kept connection, then answered on a new one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
}

TEST(KeptConnectionTest, AGetIsSentAtMostTwice) {
    // The first request is answered (the connection is kept), every later one is dropped.
    ConnectionCountingServer server([](std::size_t n, std::size_t) { return n == 0; });
    EXPECT_EQ(GetOnce(server.Url("/a")).StatusCode, 200);
    try {
        GetOnce(server.Url("/b"));
        FAIL() << "an answer without a server answering";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::HttpTransport);
    }
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(KeptConnectionTest, APostGoesOutOnANewConnectionAndIsNeverRepeated) {
    // Answers the first request of each connection only.
    ConnectionCountingServer server([](std::size_t, std::size_t earlier) { return earlier == 0; });
    EXPECT_EQ(GetOnce(server.Url("/a")).StatusCode, 200);
    {
        HttpClient client;
        EXPECT_EQ(client.Post(server.Url("/v1/auth/login"), "{}", "application/json").StatusCode,
                  200);
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_NE(requests[1].connection, requests[0].connection);

    // A server that drops the POST: it fails, and the server saw it once.
    ConnectionCountingServer dropping([](std::size_t, std::size_t) { return false; });
    HttpClient client;
    EXPECT_THROW(client.Post(dropping.Url("/v1/auth/login"), "{}", "application/json"), Error);
    EXPECT_EQ(dropping.Requests().size(), 1u);
}

}  // namespace
}  // namespace zentrika::agent
