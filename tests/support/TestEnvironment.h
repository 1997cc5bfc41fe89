#pragma once

#include <filesystem>

namespace zentrika::test {

// The private temporary folder of this test process. HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME and LOCALAPPDATA all point inside it (set up by the test main).
const std::filesystem::path& TestRoot();

// A fresh empty folder under TestRoot(), for one test.
std::filesystem::path MakeTempFolder(const std::string& prefix = "t");

}  // namespace zentrika::test
