#include "agent/ui/SingleAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "agent/ui/ErrorText.h"
#include "platform/Error.h"
#include "platform/Paths.h"

namespace zentrika::ui {

namespace {
constexpr char kRaiseRequest[] = "raise\n";
constexpr char kRaiseAnswer[] = "ok\n";
// Longest request line read; anything longer is not a request.
constexpr std::size_t kMaxRequest = 64;
// Connections taken per wake-up, so that a flood cannot hold the event loop.
constexpr int kAcceptsPerWake = 256;
// How long accepting rests when the process has no descriptor left.
constexpr int kAcceptPauseMs = 100;

bool PeerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

bool SocketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A non-blocking connection to the socket at `path`: the descriptor once a listener took it
// (or queued it), -1 with errno set otherwise.
int ConnectWithoutWaiting(const std::filesystem::path& path) {
    sockaddr_un address{};
    if (!SocketAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}
}  // namespace

struct SingleAgentLock::Connection {
    int fd = -1;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
};

std::unique_ptr<SingleAgentLock> SingleAgentLock::TryAcquire(const std::filesystem::path& runtimeFolder) {
    const std::filesystem::path path = runtimeFolder / kLockName;
    while (true) {
        // No link is followed and a FIFO does not block the open; only a regular file is a lock.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) throw Error::FromErrno("open " + path.string());
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw Error::Platform(path.string() + " no es un archivo normal", EEXIST);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return nullptr;
            errno = error;
            throw Error::FromErrno("flock " + path.string());
        }
        // The file may have been replaced between the open and the lock: a lock on a file
        // that no longer has the name guards nothing.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            return std::unique_ptr<SingleAgentLock>(new SingleAgentLock(fd, runtimeFolder));
        }
        ::close(fd);
    }
}

SingleAgentLock::SingleAgentLock(int lockFd, std::filesystem::path runtimeFolder)
    : lockFd_(lockFd), runtimeFolder_(std::move(runtimeFolder)) {}

SingleAgentLock::~SingleAgentLock() {
    while (!connections_.empty()) Close(connections_.front().get());
    delete listening_;
    delete ready_;
    if (epollFd_ >= 0) ::close(epollFd_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // The name goes with the agent, unless something else took it meanwhile.
        const std::filesystem::path path = runtimeFolder_ / kSocketName;
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == socketDevice_ &&
            named.st_ino == socketInode_) {
            ::unlink(path.c_str());
        }
    }
    ::close(lockFd_);  // releases the lock
}

bool SingleAgentLock::SocketAnswers() const {
    const std::filesystem::path path = runtimeFolder_ / kSocketName;
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        if (errno == ENOENT) return false;
        throw Error::FromErrno("lstat " + path.string());
    }
    if (!S_ISSOCK(found.st_mode)) {
        throw Error::Platform(path.string() + " ya existe y no es un socket", EEXIST);
    }
    const int fd = ConnectWithoutWaiting(path);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A full queue means a listener that is busy, not one that has gone.
    if (errno == EAGAIN) return true;
    if (errno == ECONNREFUSED) return false;
    throw Error::FromErrno("connect " + path.string());
}

void SingleAgentLock::Listen() {
    if (listenFd_ >= 0) return;
    const std::filesystem::path path = runtimeFolder_ / kSocketName;
    // A socket that refuses connections was left by an ended agent: its name is taken over.
    // Anything else at the path stays, and the start fails.
    if (SocketAnswers()) {
        throw Error::Platform("Otro Zentrika Client ya escucha en " + path.string(), EADDRINUSE);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Error::FromErrno("unlink " + path.string());
    }
    sockaddr_un address{};
    if (!SocketAddress(path, address)) {
        throw Error::Platform("No se pudo escuchar en " + path.string() + ": ruta demasiado larga",
                              ENAMETOOLONG);
    }
    // The connections are watched through one epoll descriptor: however many there are, the
    // event loop sees one descriptor, and closing one needs nothing of Qt.
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw Error::FromErrno("epoll_create1");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error::FromErrno("socket");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw Error::FromErrno("No se pudo escuchar en " + path.string());
    }
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0) {
        socketDevice_ = bound.st_dev;
        socketInode_ = bound.st_ino;
    }
    listenFd_ = fd;
    listening_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listening_, &QSocketNotifier::activated, this, [this] { AcceptPending(); });
    ready_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
    connect(ready_, &QSocketNotifier::activated, this, [this] { ServeReady(); });
    idleTimer_ = new QTimer(this);
    idleTimer_->setInterval(static_cast<int>(kRequestWait.count() / 4));
    connect(idleTimer_, &QTimer::timeout, this, [this] { CloseIdle(); });
}

void SingleAgentLock::AcceptPending() {
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN) return;
            // Out of descriptors (or memory): the oldest connection makes room; with none to
            // close, accepting rests a moment. The socket itself always stays open.
            if (!connections_.empty()) {
                Close(connections_.front().get());
                continue;
            }
            PauseAccepting();
            return;
        }
        if (!PeerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        if (connections_.size() >= kMaxConnections) Close(connections_.front().get());
        epoll_event watched{};
        watched.events = EPOLLIN | EPOLLRDHUP;
        watched.data.fd = fd;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &watched) != 0) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->deadline = std::chrono::steady_clock::now() + kRequestWait;
        Connection* raw = connection.get();
        connections_.push_back(std::move(connection));
        if (!idleTimer_->isActive()) idleTimer_->start();
        // A launch sends its request as soon as it connects: it is often here already.
        ReadRequest(raw);
    }
}

void SingleAgentLock::ServeReady() {
    epoll_event events[kMaxConnections];
    const int count = ::epoll_wait(epollFd_, events, static_cast<int>(kMaxConnections), 0);
    for (int i = 0; i < count; ++i) {
        // A connection closed by an earlier event of this batch is no longer listed.
        for (const auto& connection : connections_) {
            if (connection->fd != events[i].data.fd) continue;
            ReadRequest(connection.get());
            break;
        }
    }
}

void SingleAgentLock::PauseAccepting() {
    listening_->setEnabled(false);
    QTimer::singleShot(kAcceptPauseMs, this, [this] { listening_->setEnabled(true); });
}

void SingleAgentLock::ReadRequest(Connection* connection) {
    char buffer[kMaxRequest];
    while (true) {
        const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // the rest of the request is still on its way
        if (n <= 0) break;                     // closed or failed before a request
        connection->received.append(buffer, static_cast<std::size_t>(n));
        const auto end = connection->received.find('\n');
        if (end == std::string::npos) {
            if (connection->received.size() > kMaxRequest) break;
            continue;
        }
        if (connection->received.compare(0, end + 1, kRaiseRequest) != 0) break;
        RaiseWindow();
        // A few bytes on a new connection always fit its buffer.
        [[maybe_unused]] const ssize_t sent =
            ::send(connection->fd, kRaiseAnswer, sizeof kRaiseAnswer - 1, MSG_NOSIGNAL);
        Close(connection);
        Q_EMIT RaiseRequested();
        return;
    }
    Close(connection);
}

void SingleAgentLock::Close(Connection* connection) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() != connection) continue;
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd, nullptr);
        ::close(connection->fd);
        connections_.erase(it);
        break;
    }
    if (connections_.empty() && idleTimer_) idleTimer_->stop();
}

void SingleAgentLock::CloseIdle() {
    const auto now = std::chrono::steady_clock::now();
    while (!connections_.empty() && connections_.front()->deadline <= now) {
        Close(connections_.front().get());
    }
}

void SingleAgentLock::RaiseWindow() {
    if (!window_) return;
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool SingleAgentLock::AskAgentToRaise(const std::filesystem::path& runtimeFolder,
                                      std::chrono::milliseconds timeout) {
    // Never waits for a place in a full queue: the caller tries again.
    const int fd = ConnectWithoutWaiting(runtimeFolder / kSocketName);
    if (fd < 0) return false;
    bool confirmed = false;
    if (PeerIsThisUser(fd) && ::send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(sizeof kRaiseRequest - 1)) {
        char answer[8] = {};
        size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received < sizeof kRaiseAnswer - 1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, answer + received, sizeof answer - 1 - received, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        confirmed = std::strncmp(answer, kRaiseAnswer, sizeof kRaiseAnswer - 1) == 0;
    }
    ::close(fd);
    return confirmed;
}

namespace {
int StartFailed() {
    std::cerr << "zentrika-client: no se pudo iniciar: " << ErrorText(std::current_exception())
              << "\n";
    return 1;
}
}  // namespace

int RunSingleAgent(int& argc, char** argv,
                   const std::function<std::unique_ptr<QWidget>(SingleAgentLock&)>& createMainWindow,
                   SingleAgentOptions options) {
    // Taken before anything else. While another agent holds the lock, or answers on the socket
    // although its lock file was replaced, ask that one to raise its window; if it ended
    // meanwhile, this launch becomes the agent.
    std::unique_ptr<SingleAgentLock> lock;
    try {
        const std::filesystem::path folder =
            options.runtimeFolder.empty() ? platform::RuntimeFolder() : options.runtimeFolder;
        const auto deadline = std::chrono::steady_clock::now() + options.forwardWait;
        while (true) {
            lock = SingleAgentLock::TryAcquire(folder);
            if (lock && !lock->SocketAnswers()) break;
            lock.reset();
            if (SingleAgentLock::AskAgentToRaise(folder, std::chrono::seconds(5))) return 0;
            if (std::chrono::steady_clock::now() > deadline) {
                std::cerr << "Zentrika Client ya se está ejecutando, pero no responde.\n";
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        return StartFailed();
    }
    QApplication app(argc, argv);
    try {
        lock->Listen();
    } catch (...) {
        return StartFailed();
    }
    std::unique_ptr<QWidget> window = createMainWindow(*lock);
    if (!window) return 0;
    lock->SetWindow(window.get());
    const int code = app.exec();
    window.reset();
    lock.reset();
    return code;
}

}  // namespace zentrika::ui
