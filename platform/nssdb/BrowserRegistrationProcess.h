#pragma once

// Listing the module in the user's browser databases runs in a short-lived helper program
// (zentrika-register-browsers), never in the agent: opening an NSS database loads and
// initialises every module it lists, and any of them may crash, hang or run whatever its
// constructors do. The agent starts the helper, reads its results with a time limit and ends
// it when the limit passes or the agent itself ends; it never waits for the helper's work.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentrika::platform {

// Overrides the installed helper's path, for tests that run against a build tree.
inline constexpr char kTestRegistrationHelperVariable[] = "ZENTRIKA_TEST_REGISTRATION_HELPER";

// The installed helper program (a path fixed when the program is built), or the absolute path
// in $ZENTRIKA_TEST_REGISTRATION_HELPER when that is set.
std::filesystem::path RegistrationHelperProgram();

struct BrowserRegistrationOptions {
    std::filesystem::path helper;  // the program to start
    std::filesystem::path module;  // the PKCS#11 module to list
    std::string program;           // the agent's name, at the start of every line it writes
    // The whole registration, every database included; the helper is ended when it passes.
    std::chrono::milliseconds timeLimit{120'000};
};

// One run of the helper, watched by a thread of its own.
class BrowserRegistration {
public:
    // The helper's result lines ("<outcome> <folder>", see OutcomeName), once it ended or was
    // ended at its time limit. Called on the watching thread; not called when the object is
    // destroyed first.
    using Done = std::function<void(const std::vector<std::string>& lines)>;

    // Starts the helper. A helper that cannot be started, crashes, fails or passes its time
    // limit costs one line on standard error and `done` with what it reported until then.
    BrowserRegistration(BrowserRegistrationOptions options, Done done);
    // Ends a helper still running (with its whole process group) and returns at once.
    ~BrowserRegistration();
    BrowserRegistration(const BrowserRegistration&) = delete;
    BrowserRegistration& operator=(const BrowserRegistration&) = delete;

private:
    int stopFd_ = -1;
    std::jthread watcher_;
};

// Starts the registration of the installed module (InstalledPkcs11Module) through the
// installed helper; none when no module is installed.
std::unique_ptr<BrowserRegistration> RegisterInstalledModule(const std::string& program,
                                                             BrowserRegistration::Done done);

}  // namespace zentrika::platform
