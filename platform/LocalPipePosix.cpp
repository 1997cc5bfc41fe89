/*
 * Implements the local pipe on Linux over Unix domain stream sockets at PipeSocketPath, with every
 * descriptor non-blocking and close-on-exec. A connection reads and writes with MSG_DONTWAIT and
 * falls back to poll only when the socket would block, waking on a deadline fixed at the start of
 * the call or on an eventfd that cancels it. PipeServerEndpoint takes an flock on "<socket>.lock",
 * binds a fresh socket at the path under its mutex, and hands it to a PipeInstance for one client
 * or a PipeListener for many. Each one records the socket file's inode at bind time and unlinks
 * the file on close only while the inode still matches, so a newer bind at the same path survives.
 */
#include "platform/LocalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/Error.h"
#include "platform/Paths.h"

namespace zentrika::platform {
namespace {

// The path plus its terminating NUL must fit sun_path, which is 108 bytes on Linux, so at most 107
// characters. A longer path throws with ENAMETOOLONG rather than being cut.
sockaddr_un Address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        throw Error::Platform("Socket path too long: " + text, ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Gives the milliseconds left until the deadline as poll's int timeout: 0 once it has passed, so
// poll only checks, and at most 0x7FFFFFFF. Example: a deadline 1500 ms ahead gives 1500.
int ClampTimeout(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > 0x7FFFFFFF) return 0x7FFFFFFF;
    return static_cast<int>(left.count());
}

// A connection's handles are descriptors here.
int Fd(NativePipeHandle handle) { return static_cast<int>(handle); }

// Polls with a zero wait, and an eventfd is readable while its counter is non-zero. Nothing here
// reads the counter back, so after one Cancel every later check reports true. A negative handle
// means no cancellation.
bool Signalled(NativePipeHandle cancel) {
    const int cancelFd = Fd(cancel);
    if (cancelFd < 0) return false;
    pollfd p{cancelFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::filesystem::path PipeSocketPath(std::string_view name) { return RuntimeFolder() / name; }

// ---- PipeConnection ----

void PipeConnection::Close() {
    // Only fd_ is closed, because cancelFd_ is not owned by the connection.
    if (fd_ >= 0) ::close(Fd(fd_));
    fd_ = -1;
}

// Each pass recomputes the remaining time, so a retry after EINTR does not extend the deadline.
// Without a cancel handle only the first entry is polled.
PipeConnection::WaitResult PipeConnection::Wait(short events,
                                                std::chrono::steady_clock::time_point deadline,
                                                NativePipeHandle cancel) {
    const int cancelFd = Fd(cancel);
    for (;;) {
        pollfd fds[2] = {{Fd(fd_), events, 0}, {cancelFd, POLLIN, 0}};
        const nfds_t count = cancelFd >= 0 ? 2 : 1;
        const int rc = ::poll(fds, count, ClampTimeout(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        // Cancellation is checked before the time-out and readiness, so it wins when both are
        // reported together.
        if (count == 2 && (fds[1].revents & POLLIN)) return WaitResult::Cancelled;
        if (rc == 0) return WaitResult::TimedOut;
        // Readiness, hang-up and errors are all settled by the following read or write.
        return WaitResult::Ready;
    }
}

// The minimum is the whole span, so only Ok means every byte arrived, and a partial count is not
// reported. An empty span on an open connection returns Ok without reading.
IoStatus PipeConnection::ReadExact(std::span<std::uint8_t> out,
                                   std::chrono::milliseconds timeout) {
    std::size_t received = 0;
    return Receive(out, out.size(), std::chrono::steady_clock::now() + timeout, received);
}

IoStatus PipeConnection::ReadSome(std::span<std::uint8_t> out, std::chrono::milliseconds timeout,
                                  std::size_t& received) {
    // The minimum is one byte, or zero for an empty span, which returns Ok at once. recv may still
    // fill more of the span in the same call.
    return Receive(out, std::min<std::size_t>(1, out.size()),
                   std::chrono::steady_clock::now() + timeout, received);
}

// Tries recv first and waits only when the socket would block. The cancel handle is checked on
// every pass, so a pending cancellation stops the read even while data is waiting. Example:
// ReadExact of 8 bytes, when the peer sends 5 and then closes, leaves done at 5 and returns
// Closed.
IoStatus PipeConnection::Receive(std::span<std::uint8_t> out, std::size_t minimum,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::size_t& done) {
    done = 0;
    if (fd_ < 0) return IoStatus::Closed;
    while (done < minimum) {
        if (Signalled(cancelFd_)) return IoStatus::Cancelled;
        const ssize_t n = ::recv(Fd(fd_), out.data() + done, out.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // recv returning 0 is an orderly close before the minimum arrived, and a reset is reported
        // the same way.
        if (n == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return IoStatus::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
        switch (Wait(POLLIN, deadline, cancelFd_)) {
            case WaitResult::Ready: break;
            case WaitResult::TimedOut: return IoStatus::TimedOut;
            case WaitResult::Cancelled: return IoStatus::Cancelled;
            case WaitResult::Failed: return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

IoStatus PipeConnection::WriteAll(ByteView data, std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    return Write(data, timeout, cancelFd_, sent);
}

IoStatus PipeConnection::WriteAll(ByteView data, std::chrono::milliseconds timeout,
                                  std::size_t& sent) {
    return Write(data, timeout, cancelFd_, sent);
}

// Passing -1 makes Signalled and Wait ignore the cancel handle, so only the time-out bounds this
// write.
IoStatus PipeConnection::WriteAllUncancelled(ByteView data, std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    return Write(data, timeout, -1, sent);
}

// The deadline is fixed once, so `timeout` bounds the whole write, not each chunk. `done` counts
// the bytes the kernel accepted, which the counting WriteAll hands back. MSG_NOSIGNAL turns a
// broken peer into EPIPE instead of SIGPIPE, and that is reported as Closed.
IoStatus PipeConnection::Write(ByteView data, std::chrono::milliseconds timeout,
                               NativePipeHandle cancelFd,
                               std::size_t& done) {
    done = 0;
    if (fd_ < 0) return IoStatus::Closed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < data.size()) {
        if (Signalled(cancelFd)) return IoStatus::Cancelled;
        const ssize_t n =
            ::send(Fd(fd_), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return IoStatus::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
        switch (Wait(POLLOUT, deadline, cancelFd)) {
            case WaitResult::Ready: break;
            case WaitResult::TimedOut: return IoStatus::TimedOut;
            case WaitResult::Cancelled: return IoStatus::Cancelled;
            case WaitResult::Failed: return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

// SHUT_RD leaves the write direction open.
void PipeConnection::StopReceiving() noexcept {
    if (fd_ >= 0) ::shutdown(Fd(fd_), SHUT_RD);
}

namespace {

// The peer's credentials as the kernel took them when the connection was made.
std::optional<ucred> PeerCredentials(int fd) {
    // The length check rejects a reply that did not fill the whole structure.
    if (fd < 0) return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return cred;
}

}  // namespace

// Gives the uid as decimal text, the same form CurrentUserId produces, so ConnectToOwnServer
// compares like with like.
std::optional<UserId> PipeConnection::PeerUser() const {
    const std::optional<ucred> cred = PeerCredentials(Fd(fd_));
    if (!cred) return std::nullopt;
    return UserId{std::to_string(cred->uid)};
}

std::optional<ProcessId> PipeConnection::PeerProcessId() const {
    const std::optional<ucred> cred = PeerCredentials(Fd(fd_));
    // A pid of zero or less is reported as none.
    if (!cred || cred->pid <= 0) return std::nullopt;
    return static_cast<ProcessId>(cred->pid);
}

// Uses the real uid, in the same decimal form as PeerUser.
UserId CurrentUserId() { return UserId{std::to_string(::getuid())}; }

std::string ProcessExecutable(ProcessId pid) {
    if (pid == 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    // readlink adds no NUL and cuts silently at the buffer's end. A result that fills the buffer
    // is therefore treated as possibly cut and refused.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

std::optional<PipeConnection> ConnectPipe(std::string_view name) {
    std::filesystem::path path;
    sockaddr_un addr{};
    // A path the socket address cannot hold, or any Error while building it, gives no connection
    // rather than a throw.
    try {
        path = PipeSocketPath(name);
        addr = Address(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    // The descriptor is wrapped at once so that it is closed on the failure return below. It has
    // no cancel handle, so only time-outs bound its reads and writes.
    PipeConnection connection(fd);
    // A non-blocking connect to a Unix socket never waits: no listener, or a full backlog,
    // fails at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::nullopt;
    }
    return connection;
}

// ---- PipeInstance ----

PipeInstance::PipeInstance(NativePipeHandle listenFd, std::filesystem::path path, ino_t inode)
    : listenFd_(listenFd), path_(std::move(path)), inode_(inode) {
    // No destructor runs for a throwing constructor, so when eventfd fails the constructor cleans
    // up itself. errno is saved across StopListening, whose lstat, unlink and close may change it.
    cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd_ < 0) {
        const int err = errno;
        StopListening();
        errno = err;
        throw Error::FromErrno("eventfd");
    }
}

// The listening socket goes first, then the connection, and the eventfd last, since the connection
// polls the eventfd but does not own it.
PipeInstance::~PipeInstance() {
    StopListening();
    connection_.Close();
    if (cancelFd_ >= 0) ::close(Fd(cancelFd_));
}

void PipeInstance::StopListening() noexcept {
    if (listenFd_ < 0) return;
    // Remove the socket file only while it is still ours: the next instance may already
    // have bound the same name.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    ::close(Fd(listenFd_));
    // Resetting to -1 makes later calls no-ops, and WaitForClient then throws InvalidState.
    listenFd_ = -1;
}

// Adds one to the eventfd counter. The write is non-blocking and its result is ignored, and repeat
// calls only grow the counter.
void PipeInstance::Cancel() noexcept {
    if (cancelFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(Fd(cancelFd_), &one, sizeof one);
    }
}

// Stays true after the first Cancel, since the counter is never consumed.
bool PipeInstance::IsCancelled() const noexcept { return Signalled(cancelFd_); }

bool PipeInstance::WaitForClient() {
    if (listenFd_ < 0) throw Error::InvalidState("The pipe instance is not listening");
    for (;;) {
        // Polls without a time-out, so only a client or a Cancel ends the wait.
        pollfd fds[2] = {{Fd(listenFd_), POLLIN, 0}, {Fd(cancelFd_), POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw Error::FromErrno("poll");
        }
        // Cancellation is checked before accept, so a client queued at the same moment is not
        // taken.
        if (fds[1].revents & POLLIN) {
            StopListening();
            return false;
        }
        const int fd = ::accept4(Fd(listenFd_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // The socket is non-blocking, so a client that vanished between poll and accept gives
            // EAGAIN or ECONNABORTED, and the wait resumes.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            throw Error::FromErrno("accept");
        }
        // One client per instance: stop listening at once so that others fail fast.
        StopListening();
        // The connection shares the instance's eventfd, so Cancel also breaks the reads and writes
        // that serve this client.
        connection_ = PipeConnection(fd, cancelFd_);
        return true;
    }
}

// ---- PipeListener ----

PipeListener::PipeListener(int listenFd, std::filesystem::path path, ino_t inode)
    : listenFd_(listenFd), path_(std::move(path)), inode_(inode) {}

PipeListener::~PipeListener() { Close(); }

void PipeListener::Close() noexcept {
    if (listenFd_ < 0) return;
    struct stat st {};
    // Follows the same inode rule as PipeInstance::StopListening: a socket file rebound by a later
    // Bind is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    ::close(Fd(listenFd_));
    listenFd_ = -1;
}

// With cancelFd below zero only the listening socket is polled, and the wait ends only with a
// client or an error.
std::optional<PipeConnection> PipeListener::Accept(int cancelFd) {
    if (listenFd_ < 0) throw Error::InvalidState("The pipe is not listening");
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int rc = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw Error::FromErrno("poll");
        }
        if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return std::nullopt;
        const int fd = ::accept4(Fd(listenFd_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            throw Error::FromErrno("accept");
        }
        // The connection polls cancelFd without owning it, so the eventfd has to stay open while
        // connections from this listener are in use.
        return PipeConnection(fd, cancelFd);
    }
}

// ---- PipeServerEndpoint ----

PipeServerEndpoint::PipeServerEndpoint(std::string name) : name_(std::move(name)) {
    // The path is fixed here, and every Bind reuses it.
    path_ = PipeSocketPath(name_);
}

PipeServerEndpoint::~PipeServerEndpoint() {
    // Closing the descriptor releases the flock, which lets another server take the name.
    if (lockFd_ >= 0) ::close(lockFd_);
}

// Runs once per endpoint, because later calls return at the first check. LOCK_NB makes a second
// server fail at once with flock's errno instead of waiting. The lock file itself is never
// removed.
void PipeServerEndpoint::AcquireLock() {
    if (lockFd_ >= 0) return;
    const auto lockPath = path_.string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error::FromErrno("Cannot open the pipe lock " + lockPath);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        throw Error::Platform("The pipe " + name_ + " is held by another server", err);
    }
    lockFd_ = fd;
}

std::shared_ptr<PipeInstance> PipeServerEndpoint::CreateInstance() {
    std::lock_guard lock(mutex_);
    // Backlog 0: a Unix socket then queues exactly one caller, so a second caller that arrives
    // before the first is accepted fails at once instead of connecting and then being reset.
    const auto [fd, inode] = Bind(0);
    // The constructor is private and reachable only through the friend declaration, so new is used
    // instead of make_shared.
    return std::shared_ptr<PipeInstance>(new PipeInstance(fd, path_, inode));
}

std::unique_ptr<PipeListener> PipeServerEndpoint::Listen(int backlog) {
    // The mutex keeps concurrent CreateInstance and Listen calls from unlinking and binding the
    // same path at the same time.
    std::lock_guard lock(mutex_);
    const auto [fd, inode] = Bind(backlog);
    return std::unique_ptr<PipeListener>(new PipeListener(fd, path_, inode));
}

// Each call binds a new socket at the same path and unlinks whatever file is there first,
// including the socket of an earlier instance on this endpoint. That earlier instance's recorded
// inode then no longer matches, so its StopListening leaves the new file alone.
std::pair<int, ino_t> PipeServerEndpoint::Bind(int backlog) {
    AcquireLock();
    const sockaddr_un addr = Address(path_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error::FromErrno("socket");
    // We hold the lock, so any socket file here was left by a dead server.
    ::unlink(path_.c_str());
    // chmod comes after bind, because bind creates the socket file. On any failure the descriptor
    // is closed and the half-made file removed.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        errno = err;
        throw Error::FromErrno("Cannot create the pipe " + path_.string());
    }
    struct stat st {};
    // StopListening and Close compare the inode recorded here before they unlink the file.
    if (::lstat(path_.c_str(), &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        throw Error::FromErrno("Cannot inspect the pipe " + path_.string());
    }
    return {fd, st.st_ino};
}

}  // namespace zentrika::platform
