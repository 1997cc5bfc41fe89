/*
 * Counts each client connection once, when its first request arrives, and sorts TLS connections by
 * whether their session was resumed or newly negotiated.
 */
#include "tools/demo-service/ConnectionLog.h"

#include <openssl/ssl.h>

namespace zentrika::demo {

void ConnectionLog::Note(const httplib::Request& req) {
    std::string connection = req.remote_addr + " " + std::to_string(req.remote_port);
    // Asked outside the lock; the session belongs to this request's own connection.
    const bool tls = req.ssl != nullptr;
    const bool resumed = tls && SSL_session_reused(req.ssl) == 1;
    std::lock_guard lock(mutex_);
    // A key already in seen_ means a later request on a kept-alive connection, so nothing is
    // counted again.
    if (!seen_.insert(std::move(connection)).second) return;
    ++counts_.connections;
    if (resumed) {
        ++counts_.tlsResumed;
    } else if (tls) {
        ++counts_.tlsFullHandshakes;
    }
}

ConnectionCounts ConnectionLog::Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace zentrika::demo
