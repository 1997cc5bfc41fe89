/*
 * Starts the simulator through its launcher and the demo agent as a child process, and reads the
 * simulator's JSON description to find a user's passwords. The agent gets them through its
 * environment, then the constructor blocks until the agent prints READY and gathers its LOADED
 * lines. Ending the agent goes through SIGTERM or SIGKILL, each followed by a bounded wait.
 */
#include "tests/support/pkcs11/DemoRig.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zentrika::test::pkcs11 {

// Two minutes in milliseconds; the last argument 1 replaces any value already set in this
// process's environment.
void AllowSlowAgent() { ::setenv("ZENTRIKA_PIPE_TIMEOUT_MS", "120000", 1); }

Simulator::Simulator() : process_(SimulatorProcess::Start()) {}

const nlohmann::json& Simulator::User(const std::string& userName) const {
    // Linear search in the description's order, so with duplicate user names the first one wins.
    for (const auto& user : Description()["Users"])
        if (user["UserName"] == userName) return user;
    throw std::out_of_range("no demo user " + userName);
}

std::string Simulator::CaCertificatePem() const {
    return Description()["CaCertificatePem"].get<std::string>();
}

DemoAgent::DemoAgent(const Simulator& simulator, const std::string& userName,
                     const std::vector<std::string>& companies,
                     const std::vector<std::string>& extraArguments,
                     const e2e::Environment& environment) {
    const auto& user = simulator.User(userName);
    std::vector<std::string> argv = {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(),
                                     "--user", userName, "--ignore-stdin"};
    for (const auto& company : companies) {
        argv.push_back("--company");
        argv.push_back(company);
    }
    // Extra arguments go after the fixed ones and the --company pairs.
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    e2e::Environment variables = {
        {"ZENTRIKA_DEMO_PASSWORD", user["Password"].get<std::string>()},
        {"ZENTRIKA_DEMO_MASTER_PASSWORD", user["MasterPassword"].get<std::string>()}};
    variables.insert(variables.end(), environment.begin(), environment.end());
    process_ = ChildProcess::Start(argv, variables);
    // Stdin is closed before the wait, so the agent never blocks reading it.
    process_->CloseStdin();
    if (!process_->WaitForLine("READY", kStartTimeout))
        throw std::runtime_error("the demo agent did not get ready: " + process_->Stderr());
    // Parses the output captured by the time READY came. "LOADED Company cert-1 AB12" gives kind
    // Company, key name cert-1 and thumbprint AB12. Lines with other first words, or fewer than
    // three fields after LOADED, are skipped.
    std::istringstream out(process_->Stdout());
    std::string word;
    for (std::string line; std::getline(out, line);) {
        std::istringstream fields(line);
        LoadedCertificate loaded;
        if (fields >> word && word == "LOADED" && fields >> loaded.kind >> loaded.keyName >>
                                                      loaded.thumbprint)
            loaded_.push_back(loaded);
    }
}

DemoAgent::~DemoAgent() {
    // Only a running agent is signalled, so the destructor is harmless after Stop or Kill.
    if (process_->Running()) {
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(60));
    }
}

int DemoAgent::Stop() {
    process_->Signal(SIGTERM);
    // The signal is sent even if the agent has already ended.
    return process_->Wait(std::chrono::seconds(60));
}

void DemoAgent::Kill() {
    // The wait reaps the killed process.
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(60));
}

}  // namespace zentrika::test::pkcs11
