#pragma once

// Runs the built zentrika-demo-service as a child process on an ephemeral loopback port and
// gives tests its address, its description file and HTTP clients for it.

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

#include "platform/SecureBuffer.h"

namespace zentrika::test {

class SimulatorProcess {
public:
    // Starts the simulator with `args` plus "--port 0 --describe-json <file>" and waits for
    // its "LISTENING" line. Throws std::runtime_error when it does not come up.
    static std::unique_ptr<SimulatorProcess> Start(const std::vector<std::string>& args = {});
    ~SimulatorProcess();

    // Sends SIGTERM and waits; returns the exit status (128 + signal when killed).
    int Stop();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string BaseUrl() const;
    // The parsed --describe-json file.
    const nlohmann::json& description() const { return description_; }
    // Everything the simulator wrote to stdout so far.
    std::string Output() const;

    // A client of the simulator's listener (no redirects followed).
    std::unique_ptr<httplib::Client> Client() const;

    // Description look-ups.
    const nlohmann::json& User(const std::string& userName) const;
    const nlohmann::json& Certificate(const std::string& id) const;
    std::vector<nlohmann::json> Certificates(const std::string& kind) const;
    const nlohmann::json& Company(const std::string& id) const;

private:
    SimulatorProcess() = default;
    void ReadOutput(int fd);

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool closed_ = false;
    std::string host_;
    int port_ = 0;
    nlohmann::json description_;
};

// Runs the simulator with `args` to its end (it must end by itself within the time-out) and
// returns its exit status and what it wrote on stderr.
struct ExitResult {
    int exitCode = -1;
    std::string errorOutput;
};
ExitResult RunSimulatorToExit(const std::vector<std::string>& args,
                              std::chrono::seconds timeout = std::chrono::seconds(60));

// Strict standard Base64 (with padding) and URL-alphabet Base64 (without), written here
// independently of the simulator's own encoder.
Bytes DecodeBase64(const std::string& text);
Bytes DecodeBase64Url(const std::string& text);
std::string EncodeBase64Url(ByteView bytes);

// Signs in with a password and returns the parsed answer (asserting status 200).
nlohmann::json SignIn(httplib::Client& client, const std::string& login,
                      const std::string& password);
httplib::Headers Bearer(const std::string& accessToken);

}  // namespace zentrika::test
