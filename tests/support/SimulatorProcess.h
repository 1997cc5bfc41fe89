#pragma once

// The one launcher of the certificate service simulator for test programs and benchmarks: runs
// the built zentrika-demo-service as a child process on an ephemeral loopback port, reads its
// description, and drives its control channel (faults, the controlled clock, forgetting tokens,
// the requests it has seen), so tests wait on conditions instead of sleeping.

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zentrika::test {

struct SimulatorOptions {
    // Further command-line options, passed as given (for example {"--token-lifetime", "2"}).
    std::vector<std::string> args;
    // HTTPS with a certificate of the demo CA; the CA is written to CaFile().
    bool tls = false;
    // Expiry follows a clock that moves only by AdvanceClock.
    bool controlledClock = false;
    // Faults in force from the start, in the simulator's --fault syntax.
    std::vector<std::string> faults;
    // Added before every answer.
    std::chrono::milliseconds latency{0};
};

// The connections the service's clients used (see ConnectionCounts of the simulator).
struct SimulatorConnections {
    long connections = 0;        // that carried at least one request
    long tlsFullHandshakes = 0;  // TLS connections with a new session
    long tlsResumed = 0;         // TLS connections that resumed an earlier session
};

class SimulatorProcess {
public:
    // Starts the simulator and waits (without a time limit) for it to listen; the control
    // channel is always open. Throws std::runtime_error when it ends instead.
    static std::unique_ptr<SimulatorProcess> Start(const SimulatorOptions& options);
    // The same with plain command-line options.
    static std::unique_ptr<SimulatorProcess> Start(const std::vector<std::string>& args = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Sends SIGTERM and waits for the end; returns the exit status (128 + signal when killed).
    int Stop();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or, with TLS, "https://…".
    std::string BaseUrl() const;
    bool Tls() const { return tls_; }
    // The demo CA certificate (PEM file) a client must trust; empty without TLS.
    const std::filesystem::path& CaFile() const { return caFile_; }
    // The parsed --describe-json file.
    const nlohmann::json& description() const { return description_; }
    // Everything the simulator wrote to stdout and to stderr so far.
    std::string Output() const;
    std::string ErrorOutput() const;

    // A client of the service (no redirects followed; trusts the demo CA under TLS).
    std::unique_ptr<httplib::Client> Client() const;

    // Description look-ups.
    const nlohmann::json& User(const std::string& userName) const;
    const nlohmann::json& Certificate(const std::string& id) const;
    std::vector<nlohmann::json> Certificates(const std::string& kind) const;
    const nlohmann::json& Company(const std::string& id) const;

    // The control channel. Each throws std::runtime_error when the simulator refuses.
    void AdvanceClock(std::chrono::milliseconds by);
    void AddFault(const std::string& fault);
    void ClearFaults();
    // Forgets every access token (refresh tokens stay valid); returns how many there were.
    long ForgetAccessTokens();
    // Restarts the service's listener on the same port, keeping its data, tokens and faults:
    // every connection is closed and new ones are refused for `down`. Returns once it listens.
    void Restart(std::chrono::milliseconds down);
    // How many requests for "METHOD /path" the service has received (faulty ones included).
    long RequestsReceived(const std::string& methodAndPath) const;
    // Waits until RequestsReceived(methodAndPath) >= count; false when `timeout` passes first.
    bool WaitForRequests(const std::string& methodAndPath, long count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The connections and TLS handshakes of the service's clients so far.
    SimulatorConnections Connections() const;

private:
    SimulatorProcess() = default;
    void ReadOutput(int fd, std::string& into);
    nlohmann::json Control(const std::string& method, const std::string& path,
                           const std::string& body = {}) const;

    pid_t pid_ = -1;
    std::thread reader_;
    std::thread errorReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string errorOutput_;
    bool closed_ = false;
    std::filesystem::path folder_;
    std::string host_;
    int port_ = 0;
    bool tls_ = false;
    std::filesystem::path caFile_;
    std::string controlHost_;
    int controlPort_ = 0;
    nlohmann::json description_;
};

// Runs the simulator with `args` to its end and returns its exit status and what it wrote on
// stderr.
struct ExitResult {
    int exitCode = -1;
    std::string errorOutput;
};
ExitResult RunSimulatorToExit(const std::vector<std::string>& args);

}  // namespace zentrika::test
