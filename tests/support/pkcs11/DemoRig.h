#pragma once

// The certificate service simulator and the real demo agent, each as a separate process, as a
// user runs them: the agent signs in, loads the user's certificates into the store of this
// test's private environment and serves its pipe until it is stopped.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::test::pkcs11 {

using e2e::ChildProcess;

// The certificate service simulator, started through the shared launcher.
class Simulator {
public:
    Simulator();

    std::string BaseUrl() const { return process_->BaseUrl(); }
    const nlohmann::json& Description() const { return process_->description(); }
    const nlohmann::json& User(const std::string& userName) const;
    // The demo CA every certificate of the simulator chains to, in PEM.
    std::string CaCertificatePem() const;
    // The running simulator: its control channel and its output.
    SimulatorProcess& Process() { return *process_; }

private:
    std::unique_ptr<SimulatorProcess> process_;
};

struct LoadedCertificate {
    std::string kind;  // Company or CompanyUser
    std::string keyName;
    std::string thumbprint;
};

class DemoAgent {
public:
    // Starts zentrika-demo-agent for the user (all of the user's companies, or those given),
    // with any further command-line arguments and environment, and waits until it serves.
    DemoAgent(const Simulator& simulator, const std::string& userName,
              const std::vector<std::string>& companies = {},
              const std::vector<std::string>& extraArguments = {},
              const e2e::Environment& environment = {});
    // Stops it as its window would close (SIGTERM): the bound certificates leave the store.
    ~DemoAgent();
    DemoAgent(const DemoAgent&) = delete;
    DemoAgent& operator=(const DemoAgent&) = delete;

    const std::vector<LoadedCertificate>& Loaded() const { return loaded_; }
    // The agent's first output line starting with `prefix`, once it came.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout) {
        return process_->WaitForLine(prefix, timeout);
    }
    std::string Stdout() const { return process_->Stdout(); }
    std::string Stderr() const { return process_->Stderr(); }
    // Ends the agent at once, as a crash would: its certificates stay in the store.
    void Kill();
    // Stops it as the destructor does; its exit status (-1 when it did not end in time).
    int Stop();

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<LoadedCertificate> loaded_;
};

inline constexpr char kDemoUser[] = "ana.garcia";

// Lengthens the bound of every pipe read of the module in this process and of the programs it
// starts: on a loaded machine under the sanitizers, the agent's first signature after a start
// (key hierarchy fetched and unwrapped) can take longer than the default 5 s.
void AllowSlowAgent();
// Generous: the agent unwraps keys through PBKDF2 under the sanitizers on a loaded machine.
inline constexpr std::chrono::seconds kStartTimeout{180};

}  // namespace zentrika::test::pkcs11
