/*
 * Runs the certificate service simulator as a child process for one test and waits until it
 * reports its address. The constructor forks and sends the child's standard output to a file in a
 * fresh temporary folder. It starts the simulator on port 0 with a path for its JSON description,
 * then polls the file for a LISTENING line and reads the description. The destructor stops and
 * reaps the child, and copying is deleted so two objects cannot both signal and wait for one
 * process.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace zentrika::agent::test {

// The certificate service simulator as a child process on a port the system picks. Its
// output goes to a file of the test's folder; its demo data comes from --describe-json.
class DemoServiceProcess {
public:
    explicit DemoServiceProcess(std::vector<std::string> extraArgs = {}) {
        const auto folder = zentrika::test::MakeTempFolder("demo");
        const std::string output = (folder / "stdout.txt").string();
        const std::string description = (folder / "demo.json").string();
        std::vector<std::string> args = {ZENTRIKA_DEMO_SERVICE_PATH, "--port", "0",
                                         "--describe-json", description};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());

        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // Only the child runs this branch. It uses _exit so it does not run the parent's exit
        // handlers or flush copied stdio buffers. The code 126 marks a failed redirect and 127 a
        // failed exec.
        if (pid_ == 0) {
            if (!freopen(output.c_str(), "w", stdout)) _exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(output);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("LISTENING ", 0) == 0 && in.good()) {
                    baseUrl_ = "http://" + line.substr(10);
                    std::ifstream json(description);
                    description_ = nlohmann::json::parse(json);
                    return;
                }
            }
            int status = 0;
            // waitpid has already reaped this child, so pid_ is cleared and Stop will not signal
            // or wait for it again.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the simulator ended before listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A throwing constructor does not run the destructor, so the child is stopped here.
        Stop();
        throw std::runtime_error("the simulator did not start listening in time");
    }
    ~DemoServiceProcess() { Stop(); }
    DemoServiceProcess(const DemoServiceProcess&) = delete;
    DemoServiceProcess& operator=(const DemoServiceProcess&) = delete;

    const std::string& BaseUrl() const { return baseUrl_; }
    const nlohmann::json& Description() const { return description_; }

private:
    // Sends SIGTERM, then waits until the child is reaped; after that a second call does nothing.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string baseUrl_;
    nlohmann::json description_;
};

}  // namespace zentrika::agent::test
