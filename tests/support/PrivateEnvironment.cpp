#include "tests/support/PrivateEnvironment.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <utility>

namespace zentrika::test {

PrivateEnvironment::PrivateEnvironment(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create a private temporary folder");
    }
    root_ = pattern;
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_RUNTIME_DIR", "run"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"LOCALAPPDATA", "local"}};
    for (const auto& [variable, name] : folders) {
        std::filesystem::create_directories(root_ / name);
        ::setenv(variable, (root_ / name).c_str(), 1);
    }
    ::chmod((root_ / "run").c_str(), 0700);
    // The sanitizer build on a loaded machine can take longer than the provider's default
    // 5-second bound for one signature; a test that needs a short bound sets its own first.
    ::setenv("ZENTRIKA_PIPE_TIMEOUT_MS", "60000", /*overwrite=*/0);
    // The agents start the build tree's browser registration helper, not an installed one.
    ::setenv("ZENTRIKA_TEST_REGISTRATION_HELPER", ZENTRIKA_REGISTRATION_HELPER_PATH, /*overwrite=*/0);
}

PrivateEnvironment::~PrivateEnvironment() {
    if (::getenv("ZENTRIKA_KEEP_TEST_ROOT") != nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace zentrika::test
