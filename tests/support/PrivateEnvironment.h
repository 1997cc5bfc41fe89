#pragma once

#include <filesystem>
#include <string>

namespace zentrika::test {

// A private temporary folder for one test or benchmark process: HOME, XDG_RUNTIME_DIR (0700),
// XDG_DATA_HOME, XDG_CONFIG_HOME and LOCALAPPDATA point inside it, so the process never touches
// the user's files and several can run at once. Removed on destruction unless
// ZENTRIKA_KEEP_TEST_ROOT is set. Create it before anything reads those variables.
class PrivateEnvironment {
public:
    // `prefix` names the folder under /tmp (kept short: socket paths are limited to 108 bytes).
    explicit PrivateEnvironment(const std::string& prefix);
    ~PrivateEnvironment();
    PrivateEnvironment(const PrivateEnvironment&) = delete;
    PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace zentrika::test
