#include "tests/support/TestEnvironment.h"

#include <stdlib.h>

#include <atomic>
#include <string>

namespace zentrika::test {
namespace {
std::filesystem::path g_root;
std::atomic<int> g_counter{0};
}  // namespace

void SetTestRoot(const std::filesystem::path& root) { g_root = root; }

const std::filesystem::path& TestRoot() { return g_root; }

std::filesystem::path MakeTempFolder(const std::string& prefix) {
    auto path = g_root / "tmp" / (prefix + std::to_string(g_counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

}  // namespace zentrika::test
