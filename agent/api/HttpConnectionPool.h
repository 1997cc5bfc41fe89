#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace zentrika::agent {

// Keeps libcurl easy handles, and with them their open connections, between operations, so
// that an operation against a service already talked to costs one request instead of a new
// TCP connection, TLS handshake and request. Each handle is lent to one operation at a time
// (libcurl's connection cache must not be used by two threads at once), so concurrent
// operations get handles of their own. All handles share one TLS session cache, so a new
// connection resumes the TLS session of an earlier one.
//
// A handle comes back reset (no options, no headers, no callbacks of the operation); what it
// keeps is what libcurl keeps for its connections.
class HttpConnectionPool {
public:
    // An easy handle and the multi handle that runs its transfers (and holds its connections).
    struct Handles {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    // The pool the agent's HTTP clients use.
    static HttpConnectionPool& Shared();

    explicit HttpConnectionPool(std::size_t maxIdleHandles = 8);
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // Handles for one operation: kept ones when there are, else new ones.
    Handles Acquire();
    // Gives handles back for the next operation (reset). Beyond the idle limit they are closed.
    void Release(Handles handles) noexcept;
    // Closes every idle handle and its connections.
    void CloseIdle() noexcept;

    std::size_t IdleCount() const;

private:
    struct Share;

    std::size_t maxIdle_;
    std::unique_ptr<Share> share_;
    mutable std::mutex mutex_;
    std::vector<Handles> idle_;
};

}  // namespace zentrika::agent
