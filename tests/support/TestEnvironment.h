#pragma once

#include <sys/types.h>

#include <filesystem>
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

}  // namespace zentrika::test
