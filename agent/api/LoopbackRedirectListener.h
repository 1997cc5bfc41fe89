#pragma once

// The small HTTP listener that receives the browser's redirect at the end of a sign-in
// through an OpenID Connect provider.
//
// It listens on the loopback addresses only (127.0.0.1, and ::1 where the machine has IPv6),
// on one port, and serves exactly one request to the callback path: the first GET of that
// path is handed to the waiting attempt, which answers it through ListenerResponse. Any other
// path (and any later request) gets 404 while the wait goes on. A port that is already taken
// makes Start fail: the sockets set SO_REUSEADDR only, never SO_REUSEPORT, so a second
// listener cannot silently share the port. Stop (also run by the destructor) closes
// everything, so the port is free again as soon as it returns.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrika::agent {

namespace detail {
struct RedirectExchange;
}

// The answer to the browser's redirect request, written by the waiting attempt. The browser
// receives it when Close is called (or an empty 500 answer if the listener stops first).
class ListenerResponse {
public:
    explicit ListenerResponse(std::shared_ptr<detail::RedirectExchange> exchange);

    void SetStatusCode(int status);
    void SetContentType(std::string contentType);
    void Write(std::string_view bytes);
    // Hands the answer to the browser. Later writes are ignored.
    void Close();

private:
    std::shared_ptr<detail::RedirectExchange> exchange_;
};

// The browser's redirect request: the URL-decoded query values that the sign-in reads (each
// absent when missing; the first value when repeated) and the response to answer it with.
struct RedirectRequest {
    std::optional<std::string> Code;
    std::optional<std::string> State;
    std::optional<std::string> Error;
    ListenerResponse Response;

    explicit RedirectRequest(ListenerResponse response) : Response(std::move(response)) {}
    ~RedirectRequest();
    RedirectRequest(const RedirectRequest&) = delete;
    RedirectRequest& operator=(const RedirectRequest&) = delete;
};

class LoopbackRedirectListener {
public:
    // `callbackPath` is the exact path served, for example "/callback/".
    LoopbackRedirectListener(int port, std::string callbackPath);
    ~LoopbackRedirectListener();
    LoopbackRedirectListener(const LoopbackRedirectListener&) = delete;
    LoopbackRedirectListener& operator=(const LoopbackRedirectListener&) = delete;

    // Binds and starts listening. A taken port, or any other failure to listen, is a platform
    // error naming the port; nothing is left listening then.
    void Start();

    // Waits for the first request to the callback path. None when the deadline passes first;
    // rethrows the reason given to the abandon handle when that comes first. Either way no
    // later request is taken.
    std::shared_ptr<RedirectRequest> WaitForRedirect(
        std::chrono::steady_clock::time_point deadline);

    // Ends a wait early with the given error. Safe to call from any thread, at any time, also
    // after the listener is gone (it then does nothing).
    std::function<void(std::exception_ptr)> AbandonHandle() const;

    // Stops listening and closes every connection; a request still waiting for its answer
    // gets an empty 500. Idempotent.
    void Stop();

private:
    struct Endpoint;
    struct State;

    void Listen(const std::string& address);

    int port_;
    std::string callbackPath_;
    std::shared_ptr<State> state_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace zentrika::agent
