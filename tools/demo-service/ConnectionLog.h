#pragma once

// The connections the service's clients used, so that tests and benchmarks can see whether a
// client keeps its connections between requests and resumes its TLS sessions. A connection is
// told apart by the client's address and port; it is counted when its first request arrives.

#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

namespace zentrika::demo {

struct ConnectionCounts {
    long connections = 0;        // connections that carried at least one request
    long tlsFullHandshakes = 0;  // of those, TLS connections that negotiated a new session
    long tlsResumed = 0;         // of those, TLS connections that resumed an earlier session
};

// Thread-safe: request handlers run on many threads while the control channel reads.
class ConnectionLog {
public:
    // Records the connection of `req` when it is new.
    void Note(const httplib::Request& req);
    ConnectionCounts Counts() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
    ConnectionCounts counts_;
};

}  // namespace zentrika::demo
