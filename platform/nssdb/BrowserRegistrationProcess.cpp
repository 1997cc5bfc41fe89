/*
 * Runs the browser-registration helper in a child process and watches it from a dedicated thread.
 * Spawn starts it in its own process group with its stdout on a pipe, and opens a pidfd. Watch
 * then polls three descriptors (the stop eventfd, the pipe and the pidfd) until the helper exits,
 * the time limit passes or the stop eventfd is signalled. It kills the group unless the helper
 * exited, reaps the child, reports a crash, timeout or failure on standard error, and hands the
 * complete output lines to `done`. The destructor signals the eventfd and joins the thread.
 */
#include "platform/nssdb/BrowserRegistrationProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <algorithm>
#include <utility>

#include "platform/nssdb/BrowserModule.h"

extern char** environ;

namespace zentrika::platform {
namespace {

// More than any home's list of databases takes; what goes beyond is dropped.
constexpr std::size_t kOutputLimit = 64 * 1024;

void Say(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

std::string Subject(const std::string& program) {
    return program + ": el registro del módulo PKCS#11 en los navegadores";
}

// Holds -1 until set. output is the pipe's read end, and pidFd becomes readable when the helper
// exits.
struct Started {
    pid_t pid = -1;
    int pidFd = -1;
    int output = -1;
};

// Starts the helper in a process group of its own (ended as a whole), its output on a pipe,
// no input, the signals the agent blocks or catches back to their defaults.
std::optional<Started> Spawn(const BrowserRegistrationOptions& options, std::string& error) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the helper; only fd 1 reaches it, through the dup2
    // below.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A group id of 0 makes the helper's group id equal its pid, so kill(-pid) reaches the helper
    // and every descendant still in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> arguments = {options.helper.string(), "--module",
                                          options.module.string(), "--program", options.program};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, options.helper.c_str(), &actions, &attributes, argv.data(),
                                 environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        error = std::strerror(rc);
        return std::nullopt;
    }
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    Started started{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), out[0]};
    // Without a pidfd the helper's exit cannot be watched, so its group is killed and reaped
    // before failing.
    if (started.pidFd < 0) {
        error = std::strerror(errno);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
        return std::nullopt;
    }
    return started;
}

// Keeps only newline-terminated, non-empty lines. For example, "added /a\n\nin-use /b\nfai" gives
// ["added /a", "in-use /b"].
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short is not a result
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Appends what can be read now; false at the end of the output.
bool ReadSome(int fd, std::string& output) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of output and returns false. EAGAIN means the pipe is drained for now
        // and returns true. Any other error also returns false, so the caller stops polling the
        // pipe.
        if (n <= 0) return n < 0 && errno == EAGAIN;
        // Bytes past the 64 KiB cap are still read, which keeps the pipe draining, but they are
        // discarded.
        if (output.size() < kOutputLimit)
            output.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                       kOutputLimit - output.size()));
    }
}

void Watch(const BrowserRegistrationOptions& options, const BrowserRegistration::Done& done,
           int stopFd) {
    std::string error;
    const auto started = Spawn(options, error);
    if (!started) {
        Say(options.program + ": no se pudo iniciar el registro del módulo PKCS#11 en los "
                              "navegadores (" + options.helper.string() + "): " + error);
        done({});
        return;
    }
    ::fcntl(started->output, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    std::string output;
    // The stop descriptor is checked first, so a stop request wins over output or exit reported in
    // the same poll.
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {started->output, POLLIN, 0}, {started->pidFd, POLLIN, 0}};
    enum class End { Exited, TimedOut, Stopped } end = End::Exited;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end = End::TimedOut;
            break;
        }
        // Each wait is capped at 60 s and the remaining time is recomputed. With 120000 ms left,
        // poll waits at most 60000 ms before the next check.
        const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        // A poll failure other than EINTR is treated as a timeout, so the helper's group is killed
        // rather than left running.
        if (ready < 0 && errno != EINTR) {
            end = End::TimedOut;
            break;
        }
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            end = End::Stopped;
            break;
        }
        // A negative fd makes poll ignore that entry once the output has ended.
        if (fds[1].revents != 0 && !ReadSome(started->output, output)) fds[1].fd = -1;
        if (fds[2].revents != 0) break;  // the helper ended
    }
    // The helper's own group: it and any child it still has.
    if (end != End::Exited) ::kill(-started->pid, SIGKILL);
    int status = 0;
    // After a pidfd wakeup the child has already exited, so this only reaps it. On a kill it waits
    // for the SIGKILL to take effect.
    while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output still sitting in the pipe after the exit is read before the pipe is closed.
    if (end == End::Exited) ReadSome(started->output, output);  // what it wrote last
    ::close(started->output);
    ::close(started->pidFd);
    // A stopped run writes nothing and never calls done, matching the destructor's contract.
    if (end == End::Stopped) return;
    if (end == End::TimedOut) {
        // Milliseconds are truncated to seconds: 120000 ms prints "120 s".
        Say(Subject(options.program) + " no terminó en " +
            std::to_string(options.timeLimit.count() / 1000) + " s y se detuvo");
    } else if (WIFSIGNALED(status)) {
        Say(Subject(options.program) + " terminó con la señal " +
            std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Say(Subject(options.program) + " terminó con el estado " +
            std::to_string(WEXITSTATUS(status)));
    }
    // Called after a timeout or a failing exit too, with whatever complete lines arrived before
    // then.
    done(Lines(output));
}

}  // namespace

// A non-empty test path is returned as is; unlike the module path, it is not checked for being
// absolute or existing.
std::filesystem::path RegistrationHelperProgram() {
    if (const char* test = std::getenv(kTestRegistrationHelperVariable);
        test != nullptr && *test != '\0')
        return test;
    return ZENTRIKA_INSTALLED_REGISTRATION_HELPER;
}

BrowserRegistration::BrowserRegistration(BrowserRegistrationOptions options, Done done) {
    // Created before the thread starts, with a counter of 0, so it stays unreadable until the
    // destructor writes to it. If creation fails, the constructor throws before any helper is
    // started.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    watcher_ = std::jthread([stop = stopFd_, options = std::move(options), done = std::move(done)] {
        Watch(options, done, stop);
    });
}

BrowserRegistration::~BrowserRegistration() {
    const std::uint64_t one = 1;
    // Writing first makes stopFd readable, so Watch kills the helper and returns; without it, join
    // would wait until the helper ends or the time limit passes. The descriptor is closed only
    // after join because the thread polls it.
    [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();  // the helper is ended, not waited for
    ::close(stopFd_);
}

std::unique_ptr<BrowserRegistration> RegisterInstalledModule(const std::string& program,
                                                             BrowserRegistration::Done done) {
    const auto module = InstalledPkcs11Module();
    // With no module installed, no helper runs and done is never called.
    if (!module) return nullptr;
    BrowserRegistrationOptions options;
    options.helper = RegistrationHelperProgram();
    options.module = *module;
    options.program = program;
    return std::make_unique<BrowserRegistration>(std::move(options), std::move(done));
}

}  // namespace zentrika::platform
