/*
 * Starts a private X server with a window manager and an optional tray for a test. Xvfb writes its
 * display number to a pipe, which the constructor reads with a deadline and turns into name_.
 * openbox and trayer are then spawned with DISPLAY set to name_. Readiness is judged by polling
 * xprop through Run: the window manager counts as up once it publishes its check property and a
 * work area, and the tray once the work area's y origin moves. The destructor stops the children
 * in reverse order.
 */
#include "tests/support/TestDisplay.h"

#include "tests/support/WaitUntil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zentrika::test {

namespace {
using Clock = std::chrono::steady_clock;
// Generous: a loaded machine with sanitizer builds starts X slowly.
constexpr auto kStartLimit = std::chrono::seconds(90);

template <class Condition>
void WaitForStart(Condition condition, const char* what) {
    // The wait is bounded by kStartLimit; a timeout throws with the step named in what.
    if (!WaitUntil(condition, kStartLimit)) throw std::runtime_error(std::string("test display: ") + what);
}
}  // namespace

TestDisplay::TestDisplay(const std::filesystem::path& logFolder, TestDisplayOptions options)
    : logFolder_(logFolder), options_(options) {
    std::filesystem::create_directories(logFolder_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("test display: pipe");
    const std::string screen =
        std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    // fds[1] is passed as keepFd so it survives exec, and Xvfb writes its display number to it.
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                   "-nolisten", "tcp", "-noreset"},
                  "xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + kStartLimit;
    // The loop ends on a newline, end of file, a read error or the deadline; the 100 ms poll lets
    // the deadline be checked while Xvfb is silent.
    while (number.empty() || number.back() != '\n') {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        if (Clock::now() > deadline) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    // A throwing constructor runs no destructor, so Xvfb is stopped here by hand.
    if (number.empty()) {
        Stop(xvfb_);
        throw std::runtime_error("test display: Xvfb did not report its display");
    }
    name_ = ":" + number;

    // openbox is started after name_ is set, so Spawn gives it DISPLAY.
    openbox_ = Spawn({"openbox", "--sm-disable"}, "openbox.log");
    WaitForStart(
        [&] {
            // Ready means the root window carries _NET_SUPPORTING_WM_CHECK and a four-value work
            // area is published.
            return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos &&
                   WorkArea().size() >= 4;
        },
        "openbox did not start");
    if (options_.tray) StartTray();
}

TestDisplay::~TestDisplay() {
    Stop(trayer_);
    Stop(openbox_);
    Stop(xvfb_);
}

void TestDisplay::StartTray() {
    // A second call while trayer runs does nothing.
    if (trayer_ > 0) return;
    trayer_ = Spawn({"trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                     "--SetPartialStrut", "true", "--expand", "false", "--widthtype", "pixel",
                     "--width", "96", "--heighttype", "pixel", "--height", "28",
                     "--transparent", "false"},
                    "trayer.log");
    WaitForStart(
        [&] {
            const auto area = WorkArea();
            // The strut pushes the work area down, so a y origin above 0 shows it is reserved.
            return area.size() >= 4 && area[1] > 0;
        },
        "the tray host did not reserve its strut");
}

void TestDisplay::StopTray() {
    if (trayer_ <= 0) return;
    Stop(trayer_);
    WaitForStart(
        [&] {
            const auto area = WorkArea();
            return area.size() >= 4 && area[1] == 0;
        },
        "the work area did not grow back after the tray host ended");
}

// "_NET_WORKAREA(CARDINAL) = 0, 28, 1280, 772" gives {0, 28, 1280, 772}: stol skips the leading
// spaces, reading stops after four values, and any non-number returns an empty vector.
std::vector<long> TestDisplay::WorkArea() const {
    // "_NET_WORKAREA(CARDINAL) = 0, 28, 1280, 772"
    const std::string out = Run({"xprop", "-root", "_NET_WORKAREA"});
    std::vector<long> values;
    const auto equals = out.find('=');
    if (equals == std::string::npos) return values;
    std::stringstream in(out.substr(equals + 1));
    std::string item;
    while (values.size() < 4 && std::getline(in, item, ',')) {
        try {
            values.push_back(std::stol(item));
        } catch (...) {
            return {};
        }
    }
    return values;
}

pid_t TestDisplay::Spawn(const std::vector<std::string>& argv, const std::string& logName,
                         int keepFd) {
    const std::string log = (logFolder_ / logName).string();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string display = "DISPLAY=" + name_;
    // The parent pid is taken before fork, so the child can tell whether its parent died before
    // prctl took effect, in which case no death signal would ever come.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("test display: fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        // Clearing FD_CLOEXEC after fork changes only the child's descriptor table, so the
        // parent's copy keeps the flag.
        if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);  // the child inherits it
        // putenv keeps the pointer, which stays valid because exec follows at once. Xvfb itself
        // runs while name_ is still empty, so it gets no DISPLAY.
        if (!name_.empty()) ::putenv(const_cast<char*>(display.c_str()));
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Returns the command's stdout, with stderr discarded; a pipe or fork failure returns an empty
// string, which callers treat as not ready.
std::string TestDisplay::Run(const std::vector<std::string>& argv) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string display = "DISPLAY=" + name_;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::putenv(const_cast<char*>(display.c_str()));
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

void TestDisplay::Stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child lives, and either the reaped pid or -1 ends
    // the wait. After 10 s the child is killed and reaped with a blocking wait.
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Reset to -1 so that later calls, such as the destructor's, do nothing.
    pid = -1;
}

}  // namespace zentrika::test
