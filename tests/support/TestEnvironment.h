#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentrika::test {

// The private temporary folder of this test process. HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME and LOCALAPPDATA all point inside it (set up by the test main).
const std::filesystem::path& TestRoot();

// A fresh empty folder under TestRoot(), for one test.
std::filesystem::path MakeTempFolder(const std::string& prefix = "t");

// Writes `content` to `path` as it is, making the folders above it, with the permission bits
// `mode`; answers the path.
std::filesystem::path WriteTestFile(const std::filesystem::path& path, std::string_view content,
                                    mode_t mode = 0644);

// An environment variable changed for one test and put back as it was (unset when it was unset)
// when the object goes.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const char* name);
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& value);

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace zentrika::test
