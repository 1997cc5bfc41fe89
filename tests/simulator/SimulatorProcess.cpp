/*
 * Starts the demo service as a child process and gives tests a handle on it. Start forks the
 * binary with port 0 and a path for a description file, and a reader thread copies its stdout into
 * a buffer guarded by a mutex and condition variable. Start then waits for a first line "LISTENING
 * host:port" to learn the address and loads the description JSON that the lookup methods search.
 * Client builds HTTP clients on that address, and Stop (also run by the destructor) sends SIGTERM,
 * waits with a timeout and joins the reader. A separate runner runs the binary to exit, and free
 * helpers cover Base64, sign-in and bearer headers.
 */
#include "tests/simulator/SimulatorProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <stdexcept>

#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
namespace {

// Bound on how long Start waits for the first full output line before giving up.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// fork + exec with stdout (and optionally stderr) on pipes; the child dies with its parent.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
    // argv is built before fork so the child only has to call dup2, prctl and execv; the strings
    // are copied so the char pointers stay valid, argv[0] is the service path and execv needs the
    // trailing nullptr.
    std::vector<char*> argv;
    std::string path = ZENTRIKA_DEMO_SERVICE_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child is sent SIGKILL if the parent dies, so a crashed test run leaves no stray
        // server behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The pipe ends were made with O_CLOEXEC; dup2 clears that flag on the copy, so only the
        // redirected stdout and stderr survive exec.
        dup2(stdoutFd, STDOUT_FILENO);
        if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the test process's exit handlers in the
        // forked copy, and 127 is the usual shell code for a program that could not run.
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls every 10 ms. On timeout the child is killed and reaped and -1 is returned; otherwise
    // the exit code is returned, or 128 plus the signal number when a signal ended it, e.g. 143
    // for an unhandled SIGTERM.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads until end of file, which comes only once every write end of the pipe is closed, or until a
// read error.
std::string ReadAll(int fd) {
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), n);
    return text;
}

}  // namespace

std::unique_ptr<SimulatorProcess> SimulatorProcess::Start(const std::vector<std::string>& args) {
    const auto describePath = MakeTempFolder("sim") / "describe.json";
    // Port 0 lets the service choose a free port, which it reports on its first line; the caller's
    // arguments are appended after these.
    std::vector<std::string> all = {"--port", "0", "--describe-json", describePath.string()};
    all.insert(all.end(), args.begin(), args.end());

    int fds[2];
    // The parent closes its copy of the write end right after spawning, so the reader sees end of
    // file as soon as the child exits.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::unique_ptr<SimulatorProcess> process(new SimulatorProcess());
    process->pid_ = Spawn(all, fds[1], -1);
    close(fds[1]);
    // The thread holds a raw pointer to the process object; Stop, which the destructor also calls,
    // joins it before the object is gone.
    process->reader_ = std::thread([p = process.get(), fd = fds[0]] { p->ReadOutput(fd); });

    std::string line;
    {
        std::unique_lock lock(process->mutex_);
        // The predicate guards against spurious wakeups and also ends the wait when the pipe
        // closes, so a child that dies before printing fails fast instead of waiting the full
        // minute.
        bool ready = process->changed_.wait_for(lock, kStartTimeout, [&] {
            return process->closed_ || process->output_.find('\n') != std::string::npos;
        });
        if (!ready || process->output_.rfind("LISTENING ", 0) != 0)
            throw std::runtime_error("the simulator did not start: " + process->output_);
        // 10 is the length of "LISTENING ". For "LISTENING [::1]:41234", line is "[::1]:41234";
        // rfind finds the last colon, so the host keeps its own colons, the brackets are stripped
        // to "::1", and the port is 41234.
        line = process->output_.substr(10, process->output_.find('\n') - 10);
    }
    const auto colon = line.rfind(':');
    process->host_ = line.substr(0, colon);
    if (process->host_.size() > 2 && process->host_.front() == '[')
        process->host_ = process->host_.substr(1, process->host_.size() - 2);
    process->port_ = std::stoi(line.substr(colon + 1));
    // The description file is read only after the LISTENING line, so the service is expected to
    // have written it by then.
    std::ifstream describe(describePath);
    process->description_ = nlohmann::json::parse(describe);
    return process;
}

SimulatorProcess::~SimulatorProcess() {
    Stop();
}

// Can be called more than once: pid_ is reset to -1, so a later call (such as the destructor's
// after an explicit Stop) only joins the reader and returns -1.
int SimulatorProcess::Stop() {
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        status = WaitExit(pid_, std::chrono::seconds(20));
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status;
}

// Each chunk is appended and waiters are woken. closed_ is set after end of file so Start can tell
// a dead child from a slow one.
void SimulatorProcess::ReadOutput(int fd) {
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer.data(), static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string SimulatorProcess::BaseUrl() const {
    // A host containing a colon is an IPv6 address and needs brackets in a URL.
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string SimulatorProcess::Output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::unique_ptr<httplib::Client> SimulatorProcess::Client() const {
    auto client = std::make_unique<httplib::Client>(host_, port_);
    // Redirects are not followed, so tests see the status the simulator actually answered.
    client->set_follow_location(false);
    client->set_connection_timeout(std::chrono::seconds(10));
    client->set_read_timeout(std::chrono::seconds(30));
    return client;
}

// Linear search over the description. It throws out_of_range when nothing matches, and the
// returned reference points into description_, so it is valid only while this object lives.
const nlohmann::json& SimulatorProcess::User(const std::string& userName) const {
    for (const auto& u : description_["Users"])
        if (u["UserName"] == userName) return u;
    throw std::out_of_range("no demo user " + userName);
}

const nlohmann::json& SimulatorProcess::Certificate(const std::string& id) const {
    for (const auto& c : description_["Certificates"])
        if (c["Id"] == id) return c;
    throw std::out_of_range("no demo certificate " + id);
}

// Returns copies; an unknown kind gives an empty vector rather than an exception.
std::vector<nlohmann::json> SimulatorProcess::Certificates(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : description_["Certificates"])
        if (c["Kind"] == kind) out.push_back(c);
    return out;
}

const nlohmann::json& SimulatorProcess::Company(const std::string& id) const {
    for (const auto& c : description_["Companies"])
        if (c["Id"] == id) return c;
    throw std::out_of_range("no demo company " + id);
}

// Unlike Start, this passes no port or description arguments. Stderr is read on this thread while
// stdout is drained on another, so neither pipe can fill up and block the child. The stdout text
// is collected but not placed in the result.
ExitResult RunSimulatorToExit(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = Spawn(args, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    std::string stdoutText;
    std::thread drain([&] { stdoutText = ReadAll(out[0]); });
    ExitResult result;
    result.errorOutput = ReadAll(err[0]);
    result.exitCode = WaitExit(pid, timeout);
    drain.join();
    close(out[0]);
    close(err[0]);
    return result;
}

namespace {
// Maps a character to its 6-bit value. The standard alphabet uses '+' and '/', the URL one '-' and
// '_'; anything else, including '=', gives -1.
int Base64Value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Standard input must be padded to a multiple of 4, with at most two '=' removed; URL input is
// taken unpadded. Each character adds 6 bits and a byte is emitted once 8 are held. For "TWE=",
// the padding is dropped, then T (19) and W (22) give 12 bits and emit 0x4D, E (4) brings the
// total to 10 bits and emits 0x61, and the 2 leftover bits are dropped.
Bytes DecodeBase64Core(std::string text, bool url) {
    if (!url) {
        if (text.size() % 4 != 0) throw std::invalid_argument("Base64 without padding");
        std::size_t pad = 0;
        while (!text.empty() && text.back() == '=' && pad < 2) {
            text.pop_back();
            ++pad;
        }
    }
    // One character holds only 6 bits, so a group with a single leftover character cannot encode a
    // byte.
    if (text.size() % 4 == 1) throw std::invalid_argument("bad Base64 length");
    Bytes out;
    unsigned accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int v = Base64Value(c, url);
        if (v < 0) throw std::invalid_argument("bad Base64 character");
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}
}  // namespace

Bytes DecodeBase64(const std::string& text) {
    return DecodeBase64Core(text, false);
}
Bytes DecodeBase64Url(const std::string& text) {
    return DecodeBase64Core(text, true);
}

// Emits URL-alphabet characters without padding. Leftover bits are shifted left into one last
// character: the single byte 0xFF gives 63 ('_') and then the 2 remaining bits as 110000 = 48
// ('w'), so the result is "_w".
std::string EncodeBase64Url(ByteView bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned accumulator = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        accumulator = (accumulator << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(accumulator >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(accumulator << (6 - bits)) & 0x3F]);
    return out;
}

nlohmann::json SignIn(httplib::Client& client, const std::string& login,
                      const std::string& password) {
    // ordered_json keeps the members in this order. Any non-200 answer or a missing response
    // throws, with the server's body in the message.
    nlohmann::ordered_json body{{"UserNameOrEmail", login}, {"Password", password}};
    auto res = client.Post("/v1/auth/token", body.dump(), "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("sign-in failed: " + (res ? res->body : std::string("no answer")));
    return nlohmann::json::parse(res->body);
}

// The scheme, a single space and then the token, as the session tests require.
httplib::Headers Bearer(const std::string& accessToken) {
    return {{"Authorization", "Bearer " + accessToken}};
}

}  // namespace zentrika::test
