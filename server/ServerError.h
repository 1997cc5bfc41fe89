#pragma once

// The pipe server's error event: failures of the server loop that are not a client's protocol
// mistake, raised on the worker thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zentrika::server {

class Server;

struct ServerErrorEventArgs {
    std::string Context;       // where the failure was caught: "ServerLoop"
    std::string Message;       // the failure's message text
    std::exception_ptr Error;  // the failure itself (a zentrika::Error for the server's own)
    std::chrono::system_clock::time_point TimestampUtc;
};

// A list of handlers. Handlers run on the server's worker thread, one after another; a handler
// that throws is skipped. A handler must not destroy the server that raised the event.
class ServerErrorEvent {
public:
    using Handler = std::function<void(const Server& sender, const ServerErrorEventArgs& args)>;
    using Token = std::uint64_t;

    Token Subscribe(Handler handler);
    void Unsubscribe(Token token);
    bool HasHandlers() const;

private:
    friend class Server;
    void Raise(const Server& sender, const ServerErrorEventArgs& args) const;

    mutable std::mutex mutex_;
    std::vector<std::pair<Token, Handler>> handlers_;
    Token nextToken_ = 1;
};

}  // namespace zentrika::server
