// The opt-in trace: with ZENTRIKA_KSP_TRACE=1 each entry writes its name, the key it worked on,
// its result by name and the reason of a failure to standard error, and nothing of what it was
// given; without it, nothing.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace zentrika::test::ksp {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

TEST(KspTrace, EachEntryWritesItsNameKeyResultAndReasonOnly) {
    const e2e::RunResult run =
        e2e::RunToExit({ZENTRIKA_KSP_TRACE_PROBE}, {{"ZENTRIKA_KSP_TRACE", "1"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.err);
    const std::string key = "key=\"cert-\u00D1and\u00FA-1\"";
    for (const std::string& expected : {
             std::string("zentrika-ksp: OpenProvider -> ERROR_SUCCESS (0x00000000)"),
             "zentrika-ksp: OpenKey " + key + " -> ERROR_SUCCESS (0x00000000)",
             "zentrika-ksp: GetKeyProperty " + key + " -> ERROR_SUCCESS (0x00000000)",
             "zentrika-ksp: SignHash " + key + " -> ERROR_SUCCESS (0x00000000)",
             "zentrika-ksp: Decrypt " + key + " -> ERROR_SUCCESS (0x00000000)",
             std::string("zentrika-ksp: OpenKey key=\"nadie\" -> NTE_BAD_KEYSET (0x80090016) "
                         "[agent: not loaded]"),
             std::string("zentrika-ksp: CreatePersistedKey -> NTE_NOT_SUPPORTED (0x80090029)"),
             "zentrika-ksp: FreeKey " + key + " -> ERROR_SUCCESS (0x00000000)",
             std::string("zentrika-ksp: FreeProvider -> ERROR_SUCCESS (0x00000000)"),
         }) {
        EXPECT_TRUE(Contains(lines, expected)) << expected << "\n" << run.err;
    }
    // Every line is a trace line, and none carries the hash or the plaintext in any form.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("zentrika-ksp: ", 0), 0u) << line;
    for (const char* secret : {"texto-secreto", "a5a5", "A5A5", "\xA5\xA5"}) {
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }
}

TEST(KspTrace, NothingIsWrittenWithoutTheVariable) {
    for (const char* value : {"", "0", "yes"}) {
        SCOPED_TRACE(value);
        const e2e::RunResult run =
            e2e::RunToExit({ZENTRIKA_KSP_TRACE_PROBE}, {{"ZENTRIKA_KSP_TRACE", value}});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("zentrika-ksp"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace zentrika::test::ksp
