// The browsers, headless, with a fresh database or profile in which the agent listed the
// module as it started: each authenticates to a TLS 1.3 server with a certificate the agent
// loaded, chosen automatically (Chromium: the AutoSelectCertificateForUrls policy; Firefox: the
// security.default_personal_cert preference). The server's own record says which certificate
// it verified and that the browser proved the key.

#include <signal.h>
#include <unistd.h>

#include <set>

#include "tests/applications/ApplicationRig.h"

namespace zentrika::test::applications {
namespace {

// The browsers' flags for a machine without outside network: no background traffic, no
// first-run work, a fresh profile of the test's own.
const std::vector<std::string> kChromiumFlags = {
    "--headless",          "--no-sandbox",         "--disable-gpu",
    "--disable-quic",      "--no-first-run",       "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"};

constexpr char kFirefoxPreferences[] = R"(user_pref("security.default_personal_cert", "Select Automatically");
user_pref("security.OCSP.enabled", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.search.update", false);
)";

// A browser under timeout(1), in a process group of its own: when it overruns, or when the test
// ends while it still runs, timeout ends the browser's whole process tree.
class Browser {
public:
    explicit Browser(const std::vector<std::string>& argv) {
        std::vector<std::string> bounded = {"/usr/bin/timeout", "--kill-after=10", "150"};
        bounded.insert(bounded.end(), argv.begin(), argv.end());
        process_ = ChildProcess::Start(bounded);
    }
    ~Browser() {
        if (process_->Running()) {
            process_->Signal(SIGTERM);  // timeout passes it on to the browser's group
            process_->Wait(std::chrono::seconds(30));
        }
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ChildProcess& operator*() { return *process_; }
    ChildProcess* operator->() { return process_.get(); }

private:
    std::unique_ptr<ChildProcess> process_;
};

// The agent starts with the user's Firefox profile already listed in profiles.ini (a profile
// Firefox has not run yet) and no ~/.pki/nssdb: it lists the module in both.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZENTRIKA_SKIP_BELOW_CORES(4);
        work_ = MakeTempFolder("browser");
        home_ = std::getenv("HOME");
        profile_ = home_ / ".mozilla" / "firefox" / "zentrika.default-esr";
        fs::create_directories(profile_);
        WriteTestFile(home_ / ".mozilla" / "firefox" / "profiles.ini",
                  "[Profile0]\nName=default-esr\nIsRelative=1\nPath=zentrika.default-esr\n"
                  "Default=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
        pkcs11::AllowSlowAgent();
        agent_ = std::make_unique<pkcs11::DemoAgent>(
            simulator_, pkcs11::kDemoUser, std::vector<std::string>{},
            std::vector<std::string>{"--register-in-browsers"},
            e2e::Environment{{"ZENTRIKA_TEST_PKCS11_MODULE", ProgramsModule()}});
        ASSERT_TRUE(agent_->WaitForLine("NSS-DONE", kProgramTimeout)) << agent_->Stderr();
        const std::string out = agent_->Stdout();
        ASSERT_NE(out.find("NSS added " + (home_ / ".pki" / "nssdb").string() + "\n"),
                  std::string::npos) << out;
        ASSERT_NE(out.find("NSS added " + profile_.string() + "\n"), std::string::npos) << out;
        for (const auto& certificate : LoadedCertificates(*agent_, work_))
            loadedSubjects_.insert("CN = " + certificate.commonName);
        ASSERT_FALSE(loadedSubjects_.empty());
        server_ = std::make_unique<TlsServer>(work_, simulator_.CaCertificatePem());
    }

    // The server verified one of the loaded certificates and the browser proved its key.
    void ExpectAuthenticatedWithALoadedCertificate(const ChildProcess& browser) {
        const auto subject = server_->WaitForAuthenticatedClient(kProgramTimeout);
        ASSERT_TRUE(subject) << server_->Record() << browser.Stderr();
        const std::string commonName = subject->substr(subject->rfind("CN = "));
        EXPECT_EQ(loadedSubjects_.count(commonName), 1u) << *subject;
    }

    pkcs11::Simulator simulator_;
    std::unique_ptr<pkcs11::DemoAgent> agent_;
    fs::path work_, home_, profile_;
    std::set<std::string> loadedSubjects_;
    std::unique_ptr<TlsServer> server_;
};

// The policy file of this test under Chromium's managed policies; removed when the test ends.
class ChromiumPolicy {
public:
    explicit ChromiumPolicy(const std::string& json) {
        const fs::path folder = "/etc/chromium/policies/managed";
        createdFolder_ = !fs::exists(folder);
        fs::create_directories(folder);
        file_ = folder / ("zentrika-test-" + std::to_string(::getpid()) + ".json");
        WriteTestFile(file_, json);
    }
    ~ChromiumPolicy() {
        std::error_code ignored;
        fs::remove(file_, ignored);
        if (createdFolder_) {
            // Only folders this test made, and only while they are empty.
            fs::remove("/etc/chromium/policies/managed", ignored);
            fs::remove("/etc/chromium/policies", ignored);
        }
    }

private:
    fs::path file_;
    bool createdFolder_ = false;
};

TEST_F(BrowserTest, ChromiumAuthenticatesWithATokenCertificate) {
    if (::getuid() != 0)
        GTEST_SKIP() << "skipped: Chromium's certificate choice is a policy under /etc (root only)";
    const std::string origin = "https://localhost:" + server_->Port();
    ChromiumPolicy policy(R"({"AutoSelectCertificateForUrls": ["{\"pattern\":\")" + origin +
                          R"(\",\"filter\":{}}"]})");
    std::vector<std::string> argv = {"/usr/bin/chromium"};
    argv.insert(argv.end(), kChromiumFlags.begin(), kChromiumFlags.end());
    argv.push_back("--user-data-dir=" + (work_ / "chromium").string());
    argv.push_back("--ignore-certificate-errors");
    argv.push_back("--dump-dom");
    argv.push_back(origin + "/");
    Browser browser(argv);
    ExpectAuthenticatedWithALoadedCertificate(*browser);
    // The page the server sent back to the browser once the handshake was done.
    browser->Wait(kProgramTimeout);
    EXPECT_NE(browser->Stdout().find("Protocol  : TLSv1.3"), std::string::npos) << browser->Stdout();
}

TEST_F(BrowserTest, FirefoxAuthenticatesWithATokenCertificate) {
    // The profile trusts the test server's CA, and chooses a client certificate by itself.
    RunProgram({"/usr/bin/certutil", "-A", "-d", "sql:" + profile_.string(), "-n", "test-tls-ca", "-t",
         "C,,", "-i", server_->CaPem()});
    WriteTestFile(profile_ / "user.js", kFirefoxPreferences);
    Browser browser({"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile",
                     profile_.string(), "--screenshot", (work_ / "firefox.png").string(),
                     "https://localhost:" + server_->Port() + "/"});
    ExpectAuthenticatedWithALoadedCertificate(*browser);
    EXPECT_EQ(browser->Wait(kProgramTimeout), 0) << browser->Stderr();
}

}  // namespace
}  // namespace zentrika::test::applications
