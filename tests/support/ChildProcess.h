#pragma once

// A program of the build run as a separate process, as a user or a script runs it: its
// standard output and error are collected, its standard input can be written and closed.
// The child inherits this process's environment plus the given additions, and dies with it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zentrika::test::e2e {

using Environment = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                               const Environment& environment = {});
    // Kills the child when it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void WriteStdin(const std::string& text);
    void CloseStdin();
    void Signal(int signal) const;

    // The first standard-output line starting with `prefix`, once it arrived; none when the
    // output ended or the time ran out first.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
    // The exit status (128 + signal when killed by one); on time-out the child is killed and
    // -1 is returned.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();

    std::string Stdout() const;
    std::string Stderr() const;
    pid_t Pid() const { return pid_; }

private:
    ChildProcess() = default;
    void Collect(int fd, std::string& into, bool& closed);

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_, stderr_;
    bool stdoutClosed_ = false, stderrClosed_ = false;
    std::thread outReader_, errReader_;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end (killed after `timeout`) with standard input closed.
RunResult RunToExit(const std::vector<std::string>& argv, const Environment& environment = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zentrika::test::e2e
