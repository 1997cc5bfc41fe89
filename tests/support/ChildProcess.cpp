/*
 * Runs a program as a child process for end-to-end tests and captures its output. Start builds
 * argv and a merged environment, opens three close-on-exec pipes, forks and execs; the parent
 * keeps the write end of standard input and starts two reader threads that append standard output
 * and error to buffers under one mutex and notify one condition variable. WaitForLine and Wait
 * sleep on that condition, while Running reaps the child with waitpid and caches its status for
 * Wait and the destructor. The destructor kills a live child and joins both readers, so the object
 * outlives the threads that point at it.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace zentrika::test::e2e {
namespace {

// Builds the child's environment as NAME=value strings: the current environment overlaid by the
// additions, a later entry of the same name winning. The map leaves the result sorted by name and
// free of duplicates; for example PATH=/bin with the addition {"PATH", "/x"} gives PATH=/x.
std::vector<std::string> MergedEnvironment(const Environment& additions) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        // Splits at the first '=', so a value that contains '=' stays whole: "A=b=c" gives name A
        // and value "b=c". Entries without '=' are dropped.
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : additions) merged[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const Environment& environment) {
    // Everything the child needs is prepared before fork: after it only exec-safe calls run.
    std::vector<std::string> args = argv;
    // argp holds pointers into args' buffers, so args must not change until execve has run.
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = MergedEnvironment(environment);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps the pipe ends away from the executed program, except the three that dup2
    // places on descriptors 0, 1 and 2, since dup2 does not carry the flag over.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The kernel sends the child SIGKILL when the parent thread that forked it dies, so a
        // crashed test leaves no orphan behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Clears any signal mask inherited from the forking thread, which would otherwise persist
        // across exec.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // execve does not search PATH, so argv[0] must be a path to the program.
        execve(argp[0], argp.data(), envp.data());
        // Reached only when exec failed: the child ends with status 127 without running the
        // parent's exit handlers or flushing its buffers.
        _exit(127);
    }
    // The parent drops the child's ends so that a reader's read returns 0 once the child and
    // anything it started have closed their copies.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->stdin_ = in[1];
    // The threads capture a raw pointer; it stays valid because the destructor joins them before
    // the object is freed.
    ChildProcess* self = child.get();
    child->outReader_ =
        std::thread([self, fd = out[0]] { self->Collect(fd, self->stdout_, self->stdoutClosed_); });
    child->errReader_ =
        std::thread([self, fd = err[0]] { self->Collect(fd, self->stderr_, self->stderrClosed_); });
    return child;
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    CloseStdin();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::Collect(int fd, std::string& into, bool& closed) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock is taken per chunk, so waiters see partial output as it arrives.
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // Set under the lock after the descriptor is closed; WaitForLine and Wait treat it as the end
    // of that stream.
    closed = true;
    changed_.notify_all();
}

void ChildProcess::WriteStdin(const std::string& text) {
    std::size_t done = 0;
    // Once CloseStdin has set stdin_ to -1, a write does nothing.
    while (stdin_ >= 0 && done < text.size()) {
        const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the child's standard input");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
}

void ChildProcess::Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Rescans the whole of stdout from its start on each wake and only looks at complete,
    // newline-ended lines; with "ready 1\nre" and prefix "re" it returns "ready 1" without the
    // newline. Closed output ends the wait with found empty.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t start = 0;
        for (;;) {
            const auto end = stdout_.find('\n', start);
            if (end == std::string::npos) break;
            if (stdout_.compare(start, prefix.size(), prefix) == 0) {
                found = stdout_.substr(start, end - start);
                return true;
            }
            start = end + 1;
        }
        return stdoutClosed_;
    });
    return found;
}

bool ChildProcess::Running() {
    // waitpid can reap a child only once, so after the first reap the cached status answers.
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child killed by signal 9 yields 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // On time-out the child is killed and reaped with a blocking waitpid, and -1 replaces its
    // status.
    if (!WaitUntil([&] { return !Running(); }, timeout)) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = -1;
    }
    // The output is complete once the child is gone.
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds for both readers to reach end of file, since a descendant still
    // holding a pipe would keep it open.
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return stdoutClosed_ && stderrClosed_; });
    return status_.value_or(-1);
}

std::string ChildProcess::Stdout() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

RunResult RunToExit(const std::vector<std::string>& argv, const Environment& environment,
                    std::chrono::milliseconds timeout) {
    auto child = ChildProcess::Start(argv, environment);
    // Closing standard input first lets a child that reads it see end of input rather than block
    // until the time-out.
    child->CloseStdin();
    RunResult result;
    result.exitCode = child->Wait(timeout);
    result.out = child->Stdout();
    result.err = child->Stderr();
    return result;
}

}  // namespace zentrika::test::e2e
