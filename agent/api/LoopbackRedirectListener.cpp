#include "agent/api/LoopbackRedirectListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Error.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

namespace detail {

// What the listener's request thread and the waiting attempt share: the one request handed
// over, and the answer written for it.
struct RedirectExchange {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;    // the answer is complete
    bool stopping = false;  // the listener is stopping: answer with what there is
    int status = 200;
    std::string contentType;
    std::string body;
};

}  // namespace detail

namespace {

constexpr int kWorkerThreads = 4;
// A connection that never sends its request (a browser's speculative connection) holds up
// Stop for at most this long.
constexpr time_t kIdleConnectionSeconds = 1;

// Only SO_REUSEADDR (a port left in TIME_WAIT can be taken again at once), never SO_REUSEPORT
// (which would let a second listener share a busy port without an error), and no descriptor
// inherited by the browser that is started while we listen.
void SetListenerSocketOptions(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

// The errno a bind to `address`:`port` gives now (0 when it would succeed): the listening
// library reports only success or failure, this tells the user why.
int BindFailureCause(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int result = 0;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
        result = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        result = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    const int cause = result == 0 ? 0 : errno;
    ::close(sock);
    return cause;
}

// Whether this machine has the IPv6 loopback address at all (containers often do not).
bool HasIpv6Loopback() {
    const int cause = BindFailureCause("::1", 0);
    return cause != EADDRNOTAVAIL && cause != EAFNOSUPPORT;
}

// The first value of `name` in the request's query, decoded as form data ("+" is a space, as
// the provider wrote it with application/x-www-form-urlencoded); none when it is missing.
std::optional<std::string> FirstValue(const httplib::Request& request, std::string_view name) {
    const std::string_view target(request.target);
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos) return std::nullopt;
    std::size_t at = query + 1;
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view pair = target.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        const std::string key =
            httplib::detail::decode_url(std::string(pair.substr(0, equals)), true);
        if (key == name) {
            if (equals == std::string_view::npos) return std::string();
            return httplib::detail::decode_url(std::string(pair.substr(equals + 1)), true);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// ---- ListenerResponse

ListenerResponse::ListenerResponse(std::shared_ptr<detail::RedirectExchange> exchange)
    : exchange_(std::move(exchange)) {}

void ListenerResponse::SetStatusCode(int status) {
    std::lock_guard lock(exchange_->mutex);
    if (!exchange_->closed) exchange_->status = status;
}

void ListenerResponse::SetContentType(std::string contentType) {
    std::lock_guard lock(exchange_->mutex);
    if (!exchange_->closed) exchange_->contentType = std::move(contentType);
}

void ListenerResponse::Write(std::string_view bytes) {
    std::lock_guard lock(exchange_->mutex);
    if (!exchange_->closed) exchange_->body.append(bytes);
}

void ListenerResponse::Close() {
    {
        std::lock_guard lock(exchange_->mutex);
        exchange_->closed = true;
    }
    exchange_->changed.notify_all();
}

RedirectRequest::~RedirectRequest() {
    if (Code) WipeString(*Code);
}

// ---- The listener

// One listening address: its server and the thread that runs it.
struct LoopbackRedirectListener::Endpoint {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// The wait of one attempt, shared with the request threads and the abandon handle.
struct LoopbackRedirectListener::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool accepting = true;  // no callback taken yet and the wait not over
    std::shared_ptr<RedirectRequest> delivered;
    std::exception_ptr abandonReason;
    std::vector<std::shared_ptr<detail::RedirectExchange>> exchanges;
    bool stopping = false;

    // Takes the first callback; false when one was taken already or the wait is over.
    bool Deliver(const std::shared_ptr<RedirectRequest>& request,
                 const std::shared_ptr<detail::RedirectExchange>& exchange) {
        {
            std::lock_guard lock(mutex);
            if (!accepting || stopping) return false;
            accepting = false;
            delivered = request;
            exchanges.push_back(exchange);
        }
        changed.notify_all();
        return true;
    }

    void Abandon(std::exception_ptr reason) {
        {
            std::lock_guard lock(mutex);
            if (!accepting) return;
            accepting = false;
            abandonReason = std::move(reason);
        }
        changed.notify_all();
    }
};

LoopbackRedirectListener::LoopbackRedirectListener(int port, std::string callbackPath)
    : port_(port), callbackPath_(std::move(callbackPath)), state_(std::make_shared<State>()) {}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    Stop();
}

void LoopbackRedirectListener::Start() {
    try {
        Listen("127.0.0.1");
        if (HasIpv6Loopback()) Listen("::1");
    } catch (...) {
        Stop();
        throw;
    }
}

void LoopbackRedirectListener::Listen(const std::string& address) {
    auto endpoint = std::make_unique<Endpoint>();
    httplib::Server& server = endpoint->server;
    server.set_socket_options(SetListenerSocketOptions);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(kIdleConnectionSeconds);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);

    std::weak_ptr<State> weakState = state_;
    const std::string callbackPath = callbackPath_;
    server.Get(".*", [weakState, callbackPath](const httplib::Request& request,
                                               httplib::Response& response) {
        response.status = 404;
        const auto state = weakState.lock();
        if (!state || request.method != "GET" || request.path != callbackPath) return;

        auto exchange = std::make_shared<detail::RedirectExchange>();
        auto redirect = std::make_shared<RedirectRequest>(ListenerResponse(exchange));
        redirect->Code = FirstValue(request, "code");
        redirect->State = FirstValue(request, "state");
        redirect->Error = FirstValue(request, "error");
        if (!state->Deliver(redirect, exchange)) return;
        redirect.reset();

        std::unique_lock lock(exchange->mutex);
        exchange->changed.wait(lock, [&] { return exchange->closed || exchange->stopping; });
        if (!exchange->closed) {
            response.status = 500;
            return;
        }
        response.status = exchange->status;
        response.set_content(exchange->body, exchange->contentType.c_str());
    });

    if (!server.bind_to_port(address, port_)) {
        const int cause = BindFailureCause(address, port_);
        const std::string where =
            "http://" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
            ":" + std::to_string(port_);
        if (cause == EADDRINUSE) {
            throw Error::Platform("No se pudo escuchar en " + where + ": el puerto " +
                                      std::to_string(port_) + " ya está en uso.",
                                  cause);
        }
        throw Error::Platform("No se pudo escuchar en " + where + ": " +
                                  (cause != 0 ? std::strerror(cause) : "error desconocido"),
                              cause);
    }
    Endpoint& running = *endpoint;
    endpoints_.push_back(std::move(endpoint));
    running.thread = std::thread([&running] {
        running.server.listen_after_bind();
        running.finished = true;
    });
    // Stop only takes effect on a running server: wait until it runs (or gave up).
    while (!running.server.is_running() && !running.finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::shared_ptr<RedirectRequest> LoopbackRedirectListener::WaitForRedirect(
    std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return !state_->accepting; });
    state_->accepting = false;
    if (state_->delivered) return state_->delivered;
    if (state_->abandonReason) std::rethrow_exception(state_->abandonReason);
    return nullptr;
}

std::function<void(std::exception_ptr)> LoopbackRedirectListener::AbandonHandle() const {
    std::weak_ptr<State> weakState = state_;
    return [weakState](std::exception_ptr reason) {
        if (const auto state = weakState.lock()) state->Abandon(std::move(reason));
    };
}

void LoopbackRedirectListener::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->accepting = false;
        state_->stopping = true;
        for (const auto& exchange : state_->exchanges) {
            {
                std::lock_guard exchangeLock(exchange->mutex);
                exchange->stopping = true;
            }
            exchange->changed.notify_all();
        }
    }
    state_->changed.notify_all();
    for (auto& endpoint : endpoints_) {
        endpoint->server.stop();
        if (endpoint->thread.joinable()) endpoint->thread.join();
    }
    endpoints_.clear();
}

}  // namespace zentrika::agent
