#pragma once

// Faults the simulator injects on purpose, so tests can see how a client copes with a slow,
// failing or vanishing service without sleeping and hoping.
//
// A fault is written  "<METHOD> <path>:<action>[:<action>...]"  for example
//   "GET /v1/auth/keys:delay=60000:count=1"
//   "POST /v1/auth/refresh:status=503"
//   "GET /v1/company-certificates/*/key:drop:count=2"
// <METHOD> is an HTTP method or "*" (any). <path> is the request path; a "*" segment matches
// any one segment, and a path of just "*" matches every path. Actions:
//   delay=<ms>    wait that long before answering (combines with status or drop)
//   status=<code> answer with that HTTP status (100-599) and a {"Message"} body
//   drop          close the connection without answering
//   redirect=<address>
//                 answer with a redirect to <address> (status 307 unless status= gives another
//                 3xx); it is the last action, since the address itself contains ':'
//   count=<n>     apply to the next n matching requests only (default: until cleared)

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentrika::demo {

struct Fault {
    std::string method;                // "*" for any
    std::vector<std::string> segments; // of the path; "*" matches one; {"*"} alone: any path
    std::chrono::milliseconds delay{0};
    std::optional<int> status;
    bool drop = false;
    std::optional<std::string> redirect;  // Location of a redirect answer
    std::optional<long> remaining;     // nullopt: until cleared

    bool Matches(const std::string& requestMethod, const std::string& path) const;
};

// Throws std::invalid_argument with a message for the user when `text` is malformed.
Fault ParseFault(const std::string& text);

// The faults in force, the requests seen, and the waits they impose. Thread-safe: request
// handlers run on many threads while the control channel adds and clears faults.
class FaultPlan {
public:
    void Add(Fault fault);
    void Clear();

    // Records a request, then takes the first fault that matches it (spending one of its
    // count). nullopt when none applies.
    std::optional<Fault> Take(const std::string& method, const std::string& path);

    // Requests seen so far, by "METHOD /path".
    std::map<std::string, long> Received() const;

    // Waits `duration`; returns false at once when Stop was called (the simulator is shutting
    // down and must not wait for a delay that no one is watching).
    bool Wait(std::chrono::milliseconds duration);
    void Stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<Fault> faults_;
    std::map<std::string, long> received_;
};

}  // namespace zentrika::demo
