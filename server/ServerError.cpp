/*
 * Keeps a mutex-guarded list of error handlers, each under a token counted up from 1, so
 * Unsubscribe removes exactly the handler Subscribe returned. Raise calls every handler in
 * subscription order.
 */
#include "server/ServerError.h"

#include <algorithm>

namespace zentrika::server {

ServerErrorEvent::Token ServerErrorEvent::Subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    const Token token = nextToken_++;
    handlers_.emplace_back(token, std::move(handler));
    return token;
}

void ServerErrorEvent::Unsubscribe(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [token](const auto& entry) { return entry.first == token; });
}

bool ServerErrorEvent::HasHandlers() const {
    std::lock_guard lock(mutex_);
    return !handlers_.empty();
}

void ServerErrorEvent::Raise(const Server& sender, const ServerErrorEventArgs& args) const {
    std::vector<std::pair<Token, Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so a handler that subscribes or
        // unsubscribes does not lock mutex_ again.
        handlers = handlers_;
    }
    for (const auto& [token, handler] : handlers) {
        try {
            handler(sender, args);
        } catch (...) {
            // A faulty handler must not end the server loop.
        }
    }
}

}  // namespace zentrika::server
