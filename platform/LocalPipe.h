#pragma once

// The local pipe between the agent and the provider. On Linux (LocalPipePosix.cpp) a Unix domain
// stream socket named after the pipe in the user's runtime folder (mode 0600); the server listens
// with a PipeListener that stays open and accepts every client (the server decides whom to serve,
// queue or refuse); the older PipeInstance accepts exactly one client and then stops listening.
// On Windows (LocalPipeWindows.cpp) the named pipe \\.\pipe\<name> with overlapped I/O: the
// client side, and one-client instances (PipeServerEndpoint::CreateInstance, PipeInstance);
// PipeListener and Listen are Linux only so far, as are PipeSocketPath and the runtime folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/PeerIdentity.h"
#include "platform/SecureBuffer.h"

namespace zentrika::platform {

inline constexpr char kPipeName[] = "ZentrikaPipe";

// "<RuntimeFolder>/<name>".
std::filesystem::path PipeSocketPath(std::string_view name);

enum class IoStatus {
    Ok,
    Closed,     // the other end closed before the whole field arrived
    TimedOut,   // nothing (or not everything) arrived within the time-out
    Cancelled,  // the owner cancelled the pipe (server Stop)
    Failed,     // any other socket error
};

const char* IoStatusName(IoStatus status);

// The operating system's handle of a connection: a descriptor on Linux, a HANDLE on Windows; -1
// for none on both.
using NativePipeHandle = std::intptr_t;

// One connected end. Reads and writes move whole fields and are bounded by a time-out.
// Writes never raise SIGPIPE.
class PipeConnection {
public:
    // Takes ownership of `handle`; `cancel` (not owned) is an eventfd (Linux) or an event
    // (Windows) whose signal ends any wait.
    explicit PipeConnection(NativePipeHandle handle, NativePipeHandle cancel = -1);
    ~PipeConnection();
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    IoStatus ReadExact(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);
    // Whatever has arrived, at most out.size() bytes and at least one: waits up to `timeout`
    // for the first byte only. `received` is the count read (also when the status is not Ok).
    IoStatus ReadSome(std::span<std::uint8_t> out, std::chrono::milliseconds timeout,
                      std::size_t& received);
    IoStatus WriteAll(ByteView data, std::chrono::milliseconds timeout);
    // The same; `sent` is the count handed to the other end (also when the status is not Ok),
    // so that a caller can tell a write that delivered nothing from one cut short.
    IoStatus WriteAll(ByteView data, std::chrono::milliseconds timeout, std::size_t& sent);
    // The same, but a cancellation does not cut it: for the last message of a connection, which
    // goes out whole or not at all.
    IoStatus WriteAllUncancelled(ByteView data, std::chrono::milliseconds timeout);

    // The account of the process at the other end (Linux: SO_PEERCRED; Windows: the token
    // user of the pipe's server process); none when it cannot be read.
    std::optional<UserId> PeerUser() const;
    // The process at the other end as it connected; none when it cannot be read.
    std::optional<ProcessId> PeerProcessId() const;

    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    // Half-closes the connection: this end reads nothing more, and every write of the other end
    // fails from now on (nothing it writes is delivered), while what this end writes still
    // arrives.
    void StopReceiving() noexcept;

private:
    // Reads into `out` until at least `minimum` bytes are in; `received` counts them.
    IoStatus Receive(std::span<std::uint8_t> out, std::size_t minimum,
                     std::chrono::steady_clock::time_point deadline, std::size_t& received);
    enum class WaitResult { Ready, TimedOut, Cancelled, Failed };
    WaitResult Wait(short events, std::chrono::steady_clock::time_point deadline,
                    NativePipeHandle cancel);
    IoStatus Write(ByteView data, std::chrono::milliseconds timeout, NativePipeHandle cancel,
                   std::size_t& sent);

    NativePipeHandle fd_ = -1;
    NativePipeHandle cancelFd_ = -1;
};

// The program of a running process, for telling a user which program asked for something:
// the executable the kernel reports for it (/proc/<pid>/exe; Windows: the process's image
// file), which the process cannot set to any text it likes, unlike its command name and command
// line. Empty when the process is gone or cannot be read.
std::string ProcessExecutable(ProcessId pid);

// Client side: connects without waiting. None when no server listens (agent not running,
// busy serving another client, between two instances) or the socket cannot be reached.
std::optional<PipeConnection> ConnectPipe(std::string_view name = kPipeName);

// The transport of every client of the agent (protocol/PipeCall.h): ConnectPipe, keeping the
// connection only when the server at the other end runs as this user (PeerUser: the peer's
// credentials; a named pipe's server process on Windows). None when no server listens, its
// identity cannot be read, or it is someone else. The exchange then uses the connection's
// ReadExact and WriteAll (with its count of bytes sent), each bounded by a time-out.
std::optional<PipeConnection> ConnectToOwnServer(std::string_view name = kPipeName);

class PipeServerEndpoint;

// A listening socket that stays open: every client that connects is accepted, each as a
// connection of its own. Closing it removes the socket file (when it is still this one's).
class PipeListener {
public:
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Waits for the next client. None when `cancelFd` (an eventfd, not owned) is signalled
    // first. The connection's reads and writes end when `cancelFd` is signalled. Throws a
    // platform error on a socket failure.
    std::optional<PipeConnection> Accept(int cancelFd);
    void Close() noexcept;

private:
    friend class PipeServerEndpoint;
    PipeListener(int listenFd, std::filesystem::path path, ino_t inode);

    int listenFd_ = -1;
    std::filesystem::path path_;
    ino_t inode_ = 0;
};

// One server instance: a listening socket that accepts exactly one client, then stops
// listening (its socket file disappears) and becomes that client's connection.
// `Cancel` may be called from any thread, any number of times: it ends a pending wait or
// breaks the connection being served. The owner closes the descriptors on destruction.
class PipeInstance {
public:
    ~PipeInstance();
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;

    // Waits for a client. False when cancelled. Throws a platform error on a socket failure.
    bool WaitForClient();
    PipeConnection& Connection() { return connection_; }
    void Cancel() noexcept;
    bool IsCancelled() const noexcept;

private:
    friend class PipeServerEndpoint;
    PipeInstance(NativePipeHandle listening, std::filesystem::path path, ino_t inode);
    void StopListening() noexcept;

    // Linux: the listening socket and an eventfd; Windows: the pipe instance not yet connected
    // and an event.
    NativePipeHandle listenFd_ = -1;
    NativePipeHandle cancelFd_ = -1;
    std::filesystem::path path_;
    ino_t inode_ = 0;
    PipeConnection connection_{-1};
};

// The server's hold on a pipe name. The first instance takes an exclusive lock on
// "<socket>.lock" that is kept for the endpoint's life; while another server holds it,
// creating an instance fails. A socket file left by a dead server is replaced.
class PipeServerEndpoint {
public:
    explicit PipeServerEndpoint(std::string name = kPipeName);
    ~PipeServerEndpoint();
    PipeServerEndpoint(const PipeServerEndpoint&) = delete;
    PipeServerEndpoint& operator=(const PipeServerEndpoint&) = delete;

    std::shared_ptr<PipeInstance> CreateInstance();
    // A listener that accepts any number of clients; `backlog` callers may wait in the kernel
    // before they are accepted. Throws the platform error when the name is held by another
    // server or the socket cannot be created.
    std::unique_ptr<PipeListener> Listen(int backlog);
    const std::filesystem::path& SocketPath() const { return path_; }

private:
    void AcquireLock();
    // Binds a fresh listening socket at the path; returns the descriptor and the file's inode.
    std::pair<int, ino_t> Bind(int backlog);

    std::string name_;
    std::filesystem::path path_;
    std::mutex mutex_;
    // Linux: the lock file's descriptor; Windows: 0 once the first instance holds the name.
    int lockFd_ = -1;
};

}  // namespace zentrika::platform
