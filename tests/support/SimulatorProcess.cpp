/*
 * Runs the demo service binary as a child process and drives it. Start builds the command line,
 * spawns the child with stdout and stderr on pipes, and starts two reader threads. The threads
 * append to shared buffers under mutex_ and signal changed_, while Start blocks until a CONTROL
 * line appears or stdout closes. Start then parses the LISTENING and CONTROL addresses and loads
 * the description file the child wrote. Each control call opens its own HTTP client to the control
 * address. Stop must reap the child before joining the readers, because the readers only see end
 * of file once the child's write ends close; the destructor does both and then removes the
 * temporary folder.
 */
#include "tests/support/SimulatorProcess.h"

#include "tests/support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace zentrika::test {
namespace {

// fork + exec with stdout (and optionally stderr) on pipes; the child dies with its parent.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
    // argv holds pointers into path and copy, so both must outlive execv. Copying args lets data()
    // give writable char* without touching the caller's strings.
    std::vector<char*> argv;
    std::string path = ZENTRIKA_DEMO_SERVICE_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv is built before fork, so the child runs only system calls between fork and exec.
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The kernel sends SIGKILL to the child when its parent ends, so a crashed test leaves no
        // service running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The pipes are O_CLOEXEC, but dup2 gives descriptors 1 and 2 no close-on-exec flag, so
        // only those survive execv. A negative stderrFd leaves stderr inherited.
        dup2(stdoutFd, STDOUT_FILENO);
        if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // _exit skips the atexit handlers and stdio buffers copied from the parent; 127 marks a
        // failed exec.
        _exit(127);
    }
    return pid;
}

// Waits for the child's end. No time limit: a hang is caught by the test's own guard, and a
// sanitizer build on a loaded machine may take long for a good reason.
int WaitExit(pid_t pid) {
    int status = 0;
    // The wait is retried when a signal interrupts it; any other error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A signal death maps to 128 plus its number, so a child ended by SIGTERM (15) yields 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Blocks until every write end of the pipe is closed or read fails.
std::string ReadAll(int fd) {
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), n);
    return text;
}

// mkdtemp replaces XXXXXX in place inside pattern's buffer and creates the directory, so the
// changed string is what gets returned.
std::filesystem::path NewFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zsim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// "127.0.0.1:8080" or "[::1]:8080" into host and port.
void SplitHostPort(const std::string& text, std::string& host, int& port) {
    // rfind keeps an IPv6 host's own colons: "[::1]:8080" splits at index 5 into "[::1]", which is
    // unbracketed to "::1", and port 8080.
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // std::stoi throws std::invalid_argument when the port text has no digits.
    port = std::stoi(text.substr(colon + 1));
}

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The value of the first output line that starts with `prefix`, once complete.
std::optional<std::string> LineValue(const std::string& output, const std::string& prefix) {
    // Only lines ending in '\n' count, so a line the reader has only half appended is not returned
    // cut short. With "LISTENING a:1\nCONT" and prefix "CONTROL ", the result stays nullopt until
    // the newline arrives.
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        if (output.compare(start, prefix.size(), prefix) == 0)
            return output.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Wraps plain arguments in default options, so there is no TLS, no faults and no latency.
std::unique_ptr<SimulatorProcess> SimulatorProcess::Start(const std::vector<std::string>& args) {
    SimulatorOptions options;
    options.args = args;
    return Start(options);
}

std::unique_ptr<SimulatorProcess> SimulatorProcess::Start(const SimulatorOptions& options) {
    // new is used because the constructor is private, which make_unique cannot reach.
    std::unique_ptr<SimulatorProcess> process(new SimulatorProcess());
    process->folder_ = NewFolder();
    const auto describePath = process->folder_ / "describe.json";
    // Port 0 lets the service choose a free port, learnt later from the LISTENING line. --control
    // is always passed, so every instance has a control channel.
    std::vector<std::string> all = {"--port", "0", "--describe-json", describePath.string(),
                                    "--control"};
    if (options.tls) {
        process->tls_ = true;
        process->caFile_ = process->folder_ / "demo-ca.pem";
        // caFile_ is set before spawning because its path goes on the command line.
        all.insert(all.end(), {"--tls", "--ca-out", process->caFile_.string()});
    }
    if (options.controlledClock) all.push_back("--controlled-clock");
    for (const auto& fault : options.faults) all.insert(all.end(), {"--fault", fault});
    // Latency is passed only when positive.
    if (options.latency.count() > 0)
        all.insert(all.end(), {"--latency", std::to_string(options.latency.count())});
    // The caller's own arguments come last, after every generated option.
    all.insert(all.end(), options.args.begin(), options.args.end());

    int out[2], err[2];
    // O_CLOEXEC also keeps these ends out of children that other threads spawn meanwhile.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The first pair is closed so a second failure leaks no descriptors.
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    process->pid_ = Spawn(all, out[1], err[1]);
    // The parent drops its write ends so the readers reach end of file once the child's copies
    // close; otherwise they would block forever.
    close(out[1]);
    close(err[1]);
    // The threads get a raw pointer; the unique_ptr keeps the object at one address, and Stop
    // joins both threads before it is destroyed.
    SimulatorProcess* p = process.get();
    // Separate readers for stdout and stderr keep either pipe from filling and stalling the child.
    process->reader_ = std::thread([p, fd = out[0]] { p->ReadOutput(fd, p->output_); });
    process->errorReader_ = std::thread([p, fd = err[0]] { p->ReadOutput(fd, p->errorOutput_); });

    std::string listening, control;
    {
        // The lock is declared after process, so on a throw it is released before process's
        // destructor runs Stop, which joins readers that need mutex_.
        std::unique_lock lock(process->mutex_);
        // Until it listens or ends: it generates a dozen RSA keys first, which a sanitizer
        // build on a loaded machine may take long to do.
        process->changed_.wait(lock, [&] {
            // closed_ is set only when stdout ends, so a child that exits without printing CONTROL
            // still wakes this wait.
            return process->closed_ || LineValue(process->output_, "CONTROL ").has_value();
        });
        auto listeningLine = LineValue(process->output_, "LISTENING ");
        auto controlLine = LineValue(process->output_, "CONTROL ");
        // Both lines are checked, so a missing LISTENING line also throws, and the message carries
        // all output so far.
        if (!listeningLine || !controlLine)
            throw std::runtime_error("the simulator did not start: " + process->output_ +
                                     process->errorOutput_);
        listening = *listeningLine;
        control = *controlLine;
    }
    SplitHostPort(listening, process->host_, process->port_);
    SplitHostPort(control, process->controlHost_, process->controlPort_);
    // The file is read only after the CONTROL line; an absent or empty file makes parse throw.
    std::ifstream describe(describePath);
    process->description_ = nlohmann::json::parse(describe);
    return process;
}

SimulatorProcess::~SimulatorProcess() {
    Stop();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Repeat calls are harmless: pid_ becomes -1, so a later call sends no signal and returns -1.
int SimulatorProcess::Stop() {
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        status = WaitExit(pid_);
        pid_ = -1;
    }
    // The joins come after the child is reaped, when both pipes have reached end of file.
    if (reader_.joinable()) reader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    return status;
}

void SimulatorProcess::ReadOutput(int fd, std::string& into) {
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
        // The lock is taken per chunk, so Output() and the wait in Start see the text grow.
        std::lock_guard lock(mutex_);
        into.append(buffer.data(), static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // Only the stdout reader sets closed_; stderr ending alone does not end Start's wait.
    if (&into == &output_) closed_ = true;
    changed_.notify_all();
}

std::string SimulatorProcess::BaseUrl() const {
    return (tls_ ? "https://" : "http://") + UrlHost(host_) + ":" + std::to_string(port_);
}

std::string SimulatorProcess::Output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string SimulatorProcess::ErrorOutput() const {
    std::lock_guard lock(mutex_);
    return errorOutput_;
}

std::unique_ptr<httplib::Client> SimulatorProcess::Client() const {
    auto client = std::make_unique<httplib::Client>(BaseUrl());
    // The CA file is trusted only under TLS, since caFile_ is empty otherwise.
    if (tls_) client->set_ca_cert_path(caFile_.c_str());
    client->set_follow_location(false);
    client->set_connection_timeout(std::chrono::seconds(10));
    client->set_read_timeout(std::chrono::seconds(60));
    return client;
}

// The search is linear and returns the first match; no match throws std::out_of_range.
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

// Matches are copied in description order; an unknown kind gives an empty vector.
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

nlohmann::json SimulatorProcess::Control(const std::string& method, const std::string& path,
                                         const std::string& body) const {
    httplib::Client client(controlHost_, controlPort_);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(60));
    // Any method other than GET or DELETE is sent as a POST with a text/plain body.
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Post(path, body, "text/plain");
    // No result means the connection failed or timed out.
    if (!res) throw std::runtime_error("the simulator's control channel did not answer " + path);
    if (res->status != 200)
        throw std::runtime_error("the simulator refused " + path + ": " + res->body);
    // Every answer is parsed as JSON, even where the caller discards it, so a non-JSON body
    // throws.
    return nlohmann::json::parse(res->body);
}

void SimulatorProcess::AdvanceClock(std::chrono::milliseconds by) {
    // The body is {"Milliseconds": n}.
    Control("POST", "/control/clock/advance", nlohmann::json{{"Milliseconds", by.count()}}.dump());
}

void SimulatorProcess::AddFault(const std::string& fault) {
    Control("POST", "/control/faults", fault);
}

void SimulatorProcess::ClearFaults() {
    Control("DELETE", "/control/faults");
}

long SimulatorProcess::ForgetAccessTokens() {
    // at() throws when the answer lacks the count.
    return Control("POST", "/control/tokens/forget").at("Forgotten").get<long>();
}

void SimulatorProcess::Restart(std::chrono::milliseconds down) {
    Control("POST", "/control/restart", nlohmann::json{{"DownMilliseconds", down.count()}}.dump());
}

long SimulatorProcess::RequestsReceived(const std::string& methodAndPath) const {
    // A method and path the service has never seen counts as 0.
    return Control("GET", "/control/requests").value(methodAndPath, 0L);
}

SimulatorConnections SimulatorProcess::Connections() const {
    const nlohmann::json counts = Control("GET", "/control/connections");
    return {counts.at("Connections").get<long>(), counts.at("TlsFullHandshakes").get<long>(),
            counts.at("TlsResumed").get<long>()};
}

// Each check is a fresh control request, because the counts live in the other process.
bool SimulatorProcess::WaitForRequests(const std::string& methodAndPath, long count,
                                       std::chrono::milliseconds timeout) const {
    // The simulator is another process: ask again until it has them.
    return WaitUntil([&] { return RequestsReceived(methodAndPath) >= count; }, timeout);
}

// Only the given arguments are passed, with none of the options Start adds.
ExitResult RunSimulatorToExit(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = Spawn(args, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    std::string stdoutText;
    // stdout drains on a thread while this thread reads stderr, so neither pipe fills and stalls
    // the child.
    std::thread drain([&] { stdoutText = ReadAll(out[0]); });
    ExitResult result;
    result.errorOutput = ReadAll(err[0]);
    result.exitCode = WaitExit(pid);
    // The thread is joined before out[0] is closed, since it still reads from it.
    drain.join();
    close(out[0]);
    close(err[0]);
    return result;
}

}  // namespace zentrika::test
