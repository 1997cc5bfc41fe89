// The local pipe on Windows: the named pipe \\.\pipe\<name> with overlapped I/O, so that every
// read and write is bounded by its time-out (a pending operation that outlives it is cancelled
// and drained before the buffer is given back). The server side has PipeServerEndpoint's
// CreateInstance and PipeInstance (one client per instance); PipeListener is Linux only so far.

#include "platform/LocalPipe.h"

#include <windows.h>
#include <sddl.h>

#include "platform/Error.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace zentrika::platform {
namespace {

HANDLE AsHandle(NativePipeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

NativePipeHandle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<NativePipeHandle>(handle);
}

DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // INFINITE is one above the largest finite wait.
    return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

bool IsClosedError(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
}

struct EventCloser {
    void operator()(void* event) const { ::CloseHandle(event); }
};

// One overlapped read or write of at most `size` bytes, waited for until the deadline or the
// cancel event. `moved` is what it moved, also when the status is not Ok.
IoStatus Transfer(HANDLE pipe, HANDLE cancel, bool write, std::uint8_t* data, DWORD size,
                  std::chrono::steady_clock::time_point deadline, DWORD& moved) {
    moved = 0;
    std::unique_ptr<void, EventCloser> event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return IoStatus::Failed;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                      : ::ReadFile(pipe, data, size, nullptr, &overlapped);
    DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    DWORD waited = WAIT_OBJECT_0;
    if (!done && error == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {event.get(), cancel};
        const DWORD count = cancel != nullptr && cancel != INVALID_HANDLE_VALUE ? 2 : 1;
        waited = ::WaitForMultipleObjects(count, waits, FALSE, MillisecondsLeft(deadline));
        if (waited != WAIT_OBJECT_0) ::CancelIoEx(pipe, &overlapped);
        // Always drained: the system writes into `data` and `overlapped` until it completes.
        done = ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
        error = done ? ERROR_SUCCESS : ::GetLastError();
    } else if (done) {
        ::GetOverlappedResult(pipe, &overlapped, &moved, FALSE);
    }
    // Completed just before it would have been cancelled: it counts.
    if (done || error == ERROR_MORE_DATA) return IoStatus::Ok;
    if (error == ERROR_OPERATION_ABORTED) {
        return waited == WAIT_OBJECT_0 + 1 ? IoStatus::Cancelled : IoStatus::TimedOut;
    }
    return IsClosedError(error) ? IoStatus::Closed : IoStatus::Failed;
}

// The SID of the user a process runs as, in text form; none when it cannot be read.
std::optional<UserId> TokenUser(HANDLE process) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token) == 0) return std::nullopt;
    std::unique_ptr<void, EventCloser> tokenOwner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    // Kept as pointers: TOKEN_USER and the SID after it need pointer alignment.
    auto buffer = std::make_unique<void*[]>(size / sizeof(void*) + 1);
    if (::GetTokenInformation(token, ::TokenUser, buffer.get(), size, &size) == 0) {
        return std::nullopt;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.get());
    LPSTR text = nullptr;
    if (::ConvertSidToStringSidA(user->User.Sid, &text) == 0) return std::nullopt;
    UserId id{text};
    ::LocalFree(text);
    return id;
}

}  // namespace

// ---- PipeConnection ----

void PipeConnection::Close() {
    if (fd_ >= 0) ::CloseHandle(AsHandle(fd_));
    fd_ = -1;
}

IoStatus PipeConnection::ReadExact(std::span<std::uint8_t> out,
                                   std::chrono::milliseconds timeout) {
    std::size_t received = 0;
    return Receive(out, out.size(), std::chrono::steady_clock::now() + timeout, received);
}

IoStatus PipeConnection::ReadSome(std::span<std::uint8_t> out, std::chrono::milliseconds timeout,
                                  std::size_t& received) {
    return Receive(out, std::min<std::size_t>(1, out.size()),
                   std::chrono::steady_clock::now() + timeout, received);
}

IoStatus PipeConnection::Receive(std::span<std::uint8_t> out, std::size_t minimum,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::size_t& received) {
    received = 0;
    if (fd_ < 0) return IoStatus::Closed;
    while (received < minimum) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(out.size() - received, 1u << 30));
        DWORD moved = 0;
        const IoStatus status = Transfer(AsHandle(fd_), AsHandle(cancelFd_), false,
                                         out.data() + received, chunk, deadline, moved);
        received += moved;
        if (status != IoStatus::Ok) return status;
        // A zero-length read carries nothing; the time-out still bounds the wait for more.
        if (moved == 0 && MillisecondsLeft(deadline) == 0) return IoStatus::TimedOut;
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

IoStatus PipeConnection::WriteAllUncancelled(ByteView data, std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    return Write(data, timeout, -1, sent);
}

IoStatus PipeConnection::Write(ByteView data, std::chrono::milliseconds timeout,
                               NativePipeHandle cancel, std::size_t& done) {
    done = 0;
    if (fd_ < 0) return IoStatus::Closed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD moved = 0;
        // WriteFile does not change the bytes; the cast only fits the shared transfer.
        const IoStatus status =
            Transfer(AsHandle(fd_), AsHandle(cancel), true,
                     const_cast<std::uint8_t*>(data.data() + done), chunk, deadline, moved);
        done += moved;
        if (status != IoStatus::Ok) return status;
        if (moved == 0 && MillisecondsLeft(deadline) == 0) return IoStatus::TimedOut;
    }
    return IoStatus::Ok;
}

std::optional<ProcessId> PipeConnection::PeerProcessId() const {
    if (fd_ < 0) return std::nullopt;
    // The peer of a server end is the client, and the other way round.
    DWORD flags = 0;
    if (::GetNamedPipeInfo(AsHandle(fd_), &flags, nullptr, nullptr, nullptr) == 0) {
        return std::nullopt;
    }
    ULONG pid = 0;
    const BOOL ok = (flags & PIPE_SERVER_END) != 0
                        ? ::GetNamedPipeClientProcessId(AsHandle(fd_), &pid)
                        : ::GetNamedPipeServerProcessId(AsHandle(fd_), &pid);
    if (ok == 0 || pid == 0) return std::nullopt;
    return static_cast<ProcessId>(pid);
}

std::optional<UserId> PipeConnection::PeerUser() const {
    const std::optional<ProcessId> pid = PeerProcessId();
    if (!pid) return std::nullopt;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return std::nullopt;
    std::optional<UserId> user = TokenUser(process);
    ::CloseHandle(process);
    return user;
}

UserId CurrentUserId() {
    std::optional<UserId> user = TokenUser(::GetCurrentProcess());
    // An empty id equals no peer's: a process that cannot read its own token trusts nobody.
    return user ? std::move(*user) : UserId{};
}

std::string ProcessExecutable(ProcessId pid) {
    if (pid == 0) return {};
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    wchar_t path[MAX_PATH * 2] = {};
    DWORD length = static_cast<DWORD>(std::size(path));
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &length);
    ::CloseHandle(process);
    if (ok == 0) return {};
    return std::filesystem::path(std::wstring(path, length)).string();
}

namespace {

std::wstring PipePath(std::string_view name) {
    std::wstring path = L"\\\\.\\pipe\\";
    for (const char c : name) path.push_back(static_cast<unsigned char>(c));
    return path;
}

}  // namespace

std::optional<PipeConnection> ConnectPipe(std::string_view name) {
    const std::wstring path = PipePath(name);
    // No wait for a busy pipe (an absent or saturated agent fails the call at once), and the
    // server may at most identify this client, never act as it.
    const HANDLE pipe = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
    return PipeConnection(FromHandle(pipe));
}

// ---- PipeInstance ----

PipeInstance::PipeInstance(NativePipeHandle listening, std::filesystem::path path, ino_t inode)
    : listenFd_(listening), path_(std::move(path)), inode_(inode) {
    const HANDLE cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (cancel == nullptr) {
        const DWORD error = ::GetLastError();
        StopListening();
        throw Error::Platform("Cannot create the pipe's cancel event", error);
    }
    cancelFd_ = reinterpret_cast<NativePipeHandle>(cancel);
}

PipeInstance::~PipeInstance() {
    StopListening();
    connection_.Close();
    if (cancelFd_ >= 0) ::CloseHandle(AsHandle(cancelFd_));
}

void PipeInstance::StopListening() noexcept {
    if (listenFd_ < 0) return;
    ::CloseHandle(AsHandle(listenFd_));
    listenFd_ = -1;
}

void PipeInstance::Cancel() noexcept {
    if (cancelFd_ >= 0) ::SetEvent(AsHandle(cancelFd_));
}

bool PipeInstance::IsCancelled() const noexcept {
    return cancelFd_ >= 0 && ::WaitForSingleObject(AsHandle(cancelFd_), 0) == WAIT_OBJECT_0;
}

bool PipeInstance::WaitForClient() {
    if (listenFd_ < 0) throw Error::InvalidState("The pipe instance is not listening");
    const HANDLE pipe = AsHandle(listenFd_);
    std::unique_ptr<void, EventCloser> event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) throw Error::Platform("Cannot create an event", ::GetLastError());
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0;
    DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
        connected = true;
    } else if (error == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {event.get(), AsHandle(cancelFd_)};
        const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0) ::CancelIoEx(pipe, &overlapped);
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE) != 0;
        error = connected ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!connected) {
        StopListening();
        if (error == ERROR_OPERATION_ABORTED || IsCancelled()) return false;
        throw Error::Platform("Cannot wait for a pipe client", error);
    }
    // The instance becomes the client's connection; nobody else can connect to it.
    connection_ = PipeConnection(std::exchange(listenFd_, -1), cancelFd_);
    return true;
}

// ---- PipeServerEndpoint ----

PipeServerEndpoint::PipeServerEndpoint(std::string name)
    : name_(std::move(name)), path_(PipePath(name_)) {}

PipeServerEndpoint::~PipeServerEndpoint() = default;

std::shared_ptr<PipeInstance> PipeServerEndpoint::CreateInstance() {
    std::lock_guard lock(mutex_);
    // Only this user may open the pipe: a protected access list that grants the user's SID
    // alone (the system and administrators get nothing either).
    const UserId user = CurrentUserId();
    if (user.text.empty()) throw Error::Platform("Cannot read this process's user", ERROR_ACCESS_DENIED);
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(user.text.begin(), user.text.end()) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr) == 0) {
        throw Error::Platform("Cannot build the pipe's access list", ::GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // The first instance claims the name: while another server holds it, creating fails.
    const DWORD first = lockFd_ < 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    const HANDLE pipe = ::CreateNamedPipeW(
        path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &attributes);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        throw Error::Platform("Cannot create the pipe " + name_, error);
    }
    lockFd_ = 0;
    return std::shared_ptr<PipeInstance>(new PipeInstance(FromHandle(pipe), path_, 0));
}

}  // namespace zentrika::platform
