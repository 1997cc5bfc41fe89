/*
 * Holds the process-wide test root and makes numbered folders under it, writes test files with
 * given permissions, and changes environment variables for one scope. ScopedEnvironment saves a
 * variable's value when built and in its destructor restores that value, or unsets the variable if
 * it had none.
 */
#include "tests/support/TestEnvironment.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

namespace zentrika::test {
namespace {
// Empty until SetTestRoot runs; with an empty root, MakeTempFolder yields the relative path
// "tmp/<prefix><n>".
std::filesystem::path g_root;
std::atomic<int> g_counter{0};
}  // namespace

void SetTestRoot(const std::filesystem::path& root) { g_root = root; }

const std::filesystem::path& TestRoot() { return g_root; }

std::filesystem::path MakeTempFolder(const std::string& prefix) {
    // The atomic counter gives concurrent callers distinct names: prefix "user" yields user0, then
    // user1.
    auto path = g_root / "tmp" / (prefix + std::to_string(g_counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

std::filesystem::path WriteTestFile(const std::filesystem::path& path, std::string_view content,
                                    mode_t mode) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary closed at the end of this statement, so chmod sees the finished
    // file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    ::chmod(path.c_str(), mode);
    return path;
}

ScopedEnvironment::ScopedEnvironment(const char* name) : name_(name) {
    // An empty optional records "unset", which is kept apart from a variable set to an empty
    // string.
    if (const char* value = ::getenv(name)) saved_ = value;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value)
    : ScopedEnvironment(name) {
    Set(value);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (saved_) {
        ::setenv(name_, saved_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

void ScopedEnvironment::Set(const std::string& value) {
    ::setenv(name_, value.c_str(), 1);
}

}  // namespace zentrika::test
