// What the window's activity list is fed: signatures asked for by separate programs, the key
// tool through the key storage provider and pkcs11-tool through the PKCS#11 module, reach the
// agent's pipe server and land in the session's activity log with the program's name, the
// certificate and the outcome; a refused signature shows as refused; signing out forgets them.

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "agent/api/HttpConnectionPool.h"
#include "agent/app/ActivityLog.h"
#include "platform/FileUtil.h"
#include "tests/support/E2eRig.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test::e2e {
namespace {

using agent::KeyActivity;
using agent::KeyActivityKind;
using agent::KeyActivityOutcome;

constexpr char kUser[] = "ana.garcia";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class ActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator_ = std::make_unique<SimulatorRig>();
        agent_ = std::make_unique<AgentRig>(*simulator_, kUser, simulator_->CompaniesOf(kUser));
        // The session's own pipe server, as the window starts it (not the rig's gated one).
        agent_->Session().StartPipeServer();
        work_ = MakeTempFolder("activity");
        platform::WriteFileAtomic(work_ / "message.txt", AsBytes("firmar"), 0600);
    }
    void TearDown() override {
        agent_.reset();
        agent::HttpConnectionPool::Shared().CloseIdle();
        simulator_.reset();
    }

    RunResult Run(const std::vector<std::string>& argv) {
        return RunToExit(argv, {}, std::chrono::seconds(120));
    }

    RunResult KeyToolSign(const std::string& keyName) {
        return Run({ZENTRIKA_KEYTOOL_PATH, "sign", "--key-name", keyName, "--digest",
                    std::string(64, '5'), "--out", (work_ / "signature.bin").string()});
    }

    // The program file of an entry: its program is "<executable> (<pid>)".
    static std::string ProgramFile(const KeyActivity& entry) {
        const auto pid = entry.program.rfind(" (");
        if (pid == std::string::npos || entry.program.back() != ')') return {};
        return std::filesystem::path(entry.program.substr(0, pid)).filename().string();
    }

    // The newest entry of `program` for `operation`, or a test failure.
    KeyActivity Newest(const std::string& program, KeyActivityKind operation) {
        for (const KeyActivity& entry : agent_->Session().Activity().Recent()) {
            if (ProgramFile(entry) == program && entry.operation == operation) return entry;
        }
        ADD_FAILURE() << "no entry of " << program;
        return {};
    }

    std::unique_ptr<SimulatorRig> simulator_;
    std::unique_ptr<AgentRig> agent_;
    std::filesystem::path work_;
};

TEST_F(ActivityTest, SignaturesOfTwoProgramsAndARefusalAreListedNewestFirst) {
    const LoadedCertificate& company = agent_->Loaded().front();
    const LoadedCertificate& other = agent_->Loaded().back();
    ASSERT_NE(company.record.Id, other.record.Id);
    const auto before = std::chrono::system_clock::now();

    const RunResult tool = KeyToolSign(company.record.Id);
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    const KeyActivity toolSignature = Newest("zentrika-keytool", KeyActivityKind::Signature);
    EXPECT_EQ(toolSignature.certificate, company.record.Id);
    EXPECT_EQ(toolSignature.outcome, KeyActivityOutcome::Served);
    EXPECT_GE(toolSignature.time, before);

    const RunResult pkcs11 =
        Run({"/usr/bin/pkcs11-tool", "--module", ZENTRIKA_PKCS11_PROGRAMS_PATH, "--sign",
             "--mechanism", "SHA256-RSA-PKCS", "--id", Lower(other.thumbprint), "--input-file",
             (work_ / "message.txt").string(), "--output-file", (work_ / "pkcs11.sig").string()});
    ASSERT_EQ(pkcs11.exitCode, 0) << pkcs11.out << pkcs11.err;
    const KeyActivity moduleSignature = Newest("pkcs11-tool", KeyActivityKind::Signature);
    EXPECT_EQ(moduleSignature.certificate, other.record.Id);
    EXPECT_EQ(moduleSignature.outcome, KeyActivityOutcome::Served);

    // Without the master password the agent refuses to sign.
    agent_->Context().MasterPasswordService().Clear();
    EXPECT_NE(KeyToolSign(company.record.Id).exitCode, 0);
    const std::vector<KeyActivity> recent = agent_->Session().Activity().Recent();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(ProgramFile(recent.front()), "zentrika-keytool");
    EXPECT_EQ(recent.front().program.substr(0, 1), "/") << "the executable's full path";
    EXPECT_EQ(recent.front().operation, KeyActivityKind::Signature);
    EXPECT_EQ(recent.front().certificate, company.record.Id);
    EXPECT_EQ(recent.front().outcome, KeyActivityOutcome::Refused);
    EXPECT_TRUE(
        std::is_sorted(recent.begin(), recent.end(),
                       [](const KeyActivity& a, const KeyActivity& b) { return a.time > b.time; }));

    agent_->Session().SignOutAsync().waitForFinished();
    EXPECT_TRUE(agent_->Session().Activity().Recent().empty());
}

}  // namespace
}  // namespace zentrika::test::e2e
