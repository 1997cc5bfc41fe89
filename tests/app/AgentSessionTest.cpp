// The application layer driven as the window drives it, against the certificate service
// simulator: sign-in, unlock, load, remove, sign out and shut down, what a failed load leaves
// behind, and how shutdown ends work that waits on the network or on the browser.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentSession.h"
#include "agent/certificates/CertUtil.h"
#include "agent/storage/LoadedSelectionFile.h"
#include "agent/storage/SecureCredentialStore.h"
#include "platform/Error.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/api/OidcTestSupport.h"
#include "tests/support/E2eRig.h"
#include "tests/support/SilentPort.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::test {
namespace {

namespace fs = std::filesystem;
using agent::AgentSession;
using agent::AgentSessionOptions;
using agent::OfferedCertificate;
using agent::RestoreOutcome;

constexpr char kUser[] = "ana.garcia";

// Shutdown must not wait for the network: the outcome (a cancelled operation, not a time-out or
// a late success) shows it. The guard only stops a hung shutdown, far below every time-out
// involved (60 s held answers, 100 s, 2 min), and never measures speed.
constexpr auto kShutdownHangGuard = std::chrono::seconds(20);

// The thumbprints of the store's entries bound to the key storage provider.
std::set<std::string> BoundThumbprints() {
    std::set<std::string> thumbprints;
    for (const auto& entry :
         agent::CertUtil::FindCertificatesByKspProvider(agent::kZentrikaKspProviderName))
        thumbprints.insert(entry.Thumbprint());
    return thumbprints;
}

std::vector<std::string> LoadedIds(const AgentSession& session) {
    std::vector<std::string> ids;
    for (const auto& loaded : session.LoadedCertificates()) ids.push_back(loaded->Id);
    return ids;
}

template <class Future>
Error FailureOf(Future future) {
    try {
        future.waitForFinished();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the operation did not fail";
    return Error::InvalidState("no failure");
}

class AgentSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { simulator_ = new e2e::SimulatorRig(); }
    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
    }

    void SetUp() override {
        // Each test starts with an empty store and nothing remembered.
        agent::CertUtil::RemoveCertificatesByKspProvider(agent::kZentrikaKspProviderName);
        credentialFile_ = fs::path(::getenv("HOME")) / ("credentials-" + TestName() + ".bin");
        fs::remove(credentialFile_);
        loadedSelectionFile_ = fs::path(::getenv("HOME")) / ("loaded-" + TestName() + ".json");
        fs::remove(loadedSelectionFile_);
    }

    static std::string TestName() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    AgentSessionOptions Options() const {
        AgentSessionOptions options;
        options.apiBaseUrl = simulator_->BaseUrl();
        options.credentialFile = credentialFile_;
        options.loadedSelectionFile = loadedSelectionFile_;
        return options;
    }

    SecretString Password() const { return SecretString(simulator_->User(kUser)["Password"].get<std::string>()); }
    SecretString MasterPassword() const { return SecretString(simulator_->User(kUser)["MasterPassword"].get<std::string>()); }
    std::string Thumbprint(const std::string& id) const {
        return simulator_->Certificate(id)["Thumbprint"];
    }

    // Signed in and unlocked.
    void Open(AgentSession& session, bool remember = false) {
        session.SignInWithPasswordAsync(kUser, Password(), remember).waitForFinished();
        ASSERT_TRUE(session.UnlockAsync(MasterPassword(), false).result());
    }

    static e2e::SimulatorRig* simulator_;
    fs::path credentialFile_;
    fs::path loadedSelectionFile_;
};

e2e::SimulatorRig* AgentSessionTest::simulator_ = nullptr;

TEST_F(AgentSessionTest, DrivesTheWholeRunOfTheWindow) {
    AgentSession session(Options());
    EXPECT_EQ(session.RestoreSavedSessionAsync().result(), RestoreOutcome::NothingSaved);

    session.SignInWithPasswordAsync(kUser, Password(), true).waitForFinished();
    EXPECT_TRUE(session.HasValidToken());
    EXPECT_EQ(session.CurrentToken()->UserName, kUser);
    ASSERT_TRUE(fs::exists(credentialFile_));

    EXPECT_FALSE(session.UnlockAsync("not the master password", true).result());
    EXPECT_FALSE(session.HasMasterPassword());
    EXPECT_FALSE(session.RememberedMasterPassword());
    EXPECT_TRUE(session.UnlockAsync(MasterPassword(), true).result());
    EXPECT_TRUE(session.HasMasterPassword());
    ASSERT_TRUE(session.RememberedMasterPassword());

    // Everything of one company, then a part of it in place of the whole.
    const std::string company = simulator_->CompaniesOf(kUser).front();
    const auto offered = session.OfferedCertificatesAsync({company}).result();
    ASSERT_GE(offered.size(), 3u);
    const auto loaded = session.LoadCertificatesAsync(offered).result();
    ASSERT_EQ(loaded.size(), offered.size());
    EXPECT_EQ(BoundThumbprints().size(), offered.size());

    const std::vector<OfferedCertificate> part(offered.begin(), offered.begin() + 2);
    session.LoadCertificatesAsync(part).waitForFinished();
    EXPECT_EQ(LoadedIds(session), (std::vector<std::string>{part[0]->Id, part[1]->Id}));
    EXPECT_EQ(BoundThumbprints(),
              (std::set<std::string>{Thumbprint(part[0]->Id), Thumbprint(part[1]->Id)}));

    // The snapshot gives the service's records of exactly the loaded certificates.
    std::vector<std::string> snapshotIds;
    for (const auto& record : session.CertificateSnapshotAsync().result())
        snapshotIds.push_back(record->Id);
    std::sort(snapshotIds.begin(), snapshotIds.end());
    std::vector<std::string> loadedIds = LoadedIds(session);
    std::sort(loadedIds.begin(), loadedIds.end());
    EXPECT_EQ(snapshotIds, loadedIds);

    EXPECT_EQ(session.RemoveCertificatesAsync({part[0]->Id, "unknown"}).result(), 1u);
    EXPECT_EQ(LoadedIds(session), std::vector<std::string>{part[1]->Id});
    EXPECT_EQ(BoundThumbprints(), std::set<std::string>{Thumbprint(part[1]->Id)});

    session.SignOutAsync().waitForFinished();
    EXPECT_FALSE(session.HasValidToken());
    EXPECT_FALSE(session.HasMasterPassword());
    EXPECT_TRUE(session.LoadedCertificates().empty());
    EXPECT_TRUE(BoundThumbprints().empty());
    EXPECT_FALSE(fs::exists(credentialFile_));

    EXPECT_EQ(session.Shutdown(), 0u);
    EXPECT_EQ(FailureOf(session.CompaniesAsync()).kind(), ErrorKind::Cancelled);
}

TEST_F(AgentSessionTest, ShutdownRemovesTheBoundCertificatesAndKeepsTheRememberedSession) {
    {
        AgentSession session(Options());
        Open(session, /*remember=*/true);
        const auto offered = session.OfferedCertificatesAsync({}).result();
        session.LoadCertificatesAsync(offered).waitForFinished();
        session.StartPipeServer();
        EXPECT_TRUE(session.IsPipeServerRunning());
        EXPECT_EQ(session.Shutdown(), offered.size());
        EXPECT_FALSE(session.IsPipeServerRunning());
        EXPECT_TRUE(BoundThumbprints().empty());
        EXPECT_FALSE(session.HasValidToken());
    }
    AgentSession next(Options());
    EXPECT_EQ(next.RestoreSavedSessionAsync().result(), RestoreOutcome::Restored);
    EXPECT_TRUE(next.HasValidToken());

    // A remembered token the service does not know: refused, signed out.
    agent::SavedSession unknown;
    unknown.RefreshToken = "not-a-refresh-token";
    agent::SecureCredentialStore(credentialFile_).Save(unknown);
    AgentSession third(Options());
    EXPECT_EQ(third.RestoreSavedSessionAsync().result(), RestoreOutcome::Refused);
    EXPECT_FALSE(third.HasValidToken());
}

// The agent started with the desktop session: a restored session with a remembered master
// password loads the last loaded set again, as far as the service still offers it, without a
// dialog; without a usable remembered master password nothing is loaded and nothing unlocked.
TEST_F(AgentSessionTest, ARestoredSessionResumesTheLastLoadedSetWithTheRememberedMasterPassword) {
    const std::string company = simulator_->CompaniesOf(kUser).front();
    std::vector<std::string> kept;
    {
        AgentSession session(Options());
        EXPECT_TRUE(session.ResumeLoadedCertificatesAsync().result().empty()) << "not signed in";
        session.SignInWithPasswordAsync(kUser, Password(), true).waitForFinished();
        ASSERT_TRUE(session.UnlockAsync(MasterPassword(), true).result());
        const auto offered = session.OfferedCertificatesAsync({company}).result();
        ASSERT_GE(offered.size(), 3u);
        // The remembered set follows the loaded one: three loaded, then the first removed.
        session.LoadCertificatesAsync({offered[0], offered[1], offered[2]}).waitForFinished();
        session.RemoveCertificatesAsync({offered[0]->Id}).waitForFinished();
        kept = {offered[1]->Id, offered[2]->Id};
        const auto remembered = agent::LoadedSelectionFile(loadedSelectionFile_).Read();
        ASSERT_EQ(remembered.size(), 2u);
        EXPECT_EQ(remembered[0], (agent::RememberedCertificate{kept[0], company}));
        EXPECT_EQ(remembered[1], (agent::RememberedCertificate{kept[1], company}));
        session.Shutdown();
        EXPECT_TRUE(BoundThumbprints().empty());
    }
    EXPECT_TRUE(fs::exists(loadedSelectionFile_)) << "closing keeps the remembered set";

    struct Case {
        const char* name;
        std::optional<std::string> rememberedMasterPassword;  // none: forgotten
        std::vector<agent::RememberedCertificate> extra;      // added to the remembered set
        bool resumes;
    };
    const Case cases[] = {
        {"remembered master password", std::string(MasterPassword().view()), {}, true},
        {"a certificate the service no longer offers is skipped", std::string(MasterPassword().view()),
         {{"no-such-certificate", company}, {"elsewhere", "no-such-company"}}, true},
        {"no remembered master password", std::nullopt, {}, false},
        {"a remembered master password the keys refuse", "not the master password", {}, false},
    };
    const auto rememberedSet = agent::LoadedSelectionFile(loadedSelectionFile_).Read();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent::SecureCredentialStore credentials(credentialFile_);
        if (c.rememberedMasterPassword) {
            credentials.SaveMasterPassword(*c.rememberedMasterPassword);
        } else {
            credentials.ClearMasterPassword();
        }
        auto set = rememberedSet;
        set.insert(set.begin(), c.extra.begin(), c.extra.end());
        agent::LoadedSelectionFile(loadedSelectionFile_).Write(set);

        AgentSession next(Options());
        ASSERT_EQ(next.RestoreSavedSessionAsync().result(), RestoreOutcome::Restored);
        const auto resumed = next.ResumeLoadedCertificatesAsync().result();
        if (c.resumes) {
            EXPECT_TRUE(next.HasMasterPassword());
            EXPECT_EQ(LoadedIds(next), kept);
            EXPECT_EQ(resumed.size(), kept.size());
            EXPECT_EQ(BoundThumbprints(), (std::set<std::string>{Thumbprint(kept[0]), Thumbprint(kept[1])}));
        } else {
            EXPECT_FALSE(next.HasMasterPassword());
            EXPECT_TRUE(resumed.empty());
            EXPECT_TRUE(BoundThumbprints().empty());
        }
        next.Shutdown();
    }

    // Signing out forgets the set with the session.
    AgentSession last(Options());
    ASSERT_EQ(last.RestoreSavedSessionAsync().result(), RestoreOutcome::Restored);
    last.SignOutAsync().waitForFinished();
    EXPECT_FALSE(fs::exists(loadedSelectionFile_));
}

// A load that fails leaves the store and the registry exactly as they were, whether it fails
// while fetching (nothing touched yet) or half-way through placing certificates in the store.
TEST_F(AgentSessionTest, AFailedLoadLeavesStoreAndRegistryAsBefore) {
    AgentSession session(Options());
    Open(session);
    const std::string company = simulator_->CompaniesOf(kUser).front();
    const auto offered = session.OfferedCertificatesAsync({company}).result();
    ASSERT_GE(offered.size(), 3u);

    // Loaded before: the first certificate only. A certificate bound elsewhere stays alone.
    session.LoadCertificatesAsync({offered[0]}).waitForFinished();
    const auto before = BoundThumbprints();
    const auto idsBefore = LoadedIds(session);

    auto unknown = std::make_shared<agent::CompanyCertificateDto>();
    unknown->Id = "00000000-0000-4000-8000-000000000000";
    unknown->CompanyId = company;

    const fs::path store = platform::CertificateStore::CurrentUserStoreFolder("My");
    const struct {
        const char* name;
        std::vector<OfferedCertificate> selection;
        fs::path blocked;  // a folder where the store wants to write an entry
        std::string message;
    } cases[] = {
        {"public part missing",
         {offered[1], unknown, offered[2]},
         {},
         "No se pudo obtener la parte pública del certificado."},
        {"store refuses the second entry",
         {offered[0], offered[1], offered[2]},
         store / Thumbprint(offered[1]->Id),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.blocked.empty()) fs::create_directories(c.blocked / "occupied");
        const Error failure = FailureOf(session.LoadCertificatesAsync(c.selection));
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message(), c.message);
        }
        if (!c.blocked.empty()) fs::remove_all(c.blocked);
        EXPECT_EQ(BoundThumbprints(), before);
        EXPECT_EQ(LoadedIds(session), idsBefore);
    }
    // And the session still loads once the obstacle is gone.
    session.LoadCertificatesAsync({offered[1], offered[2]}).waitForFinished();
    EXPECT_EQ(LoadedIds(session), (std::vector<std::string>{offered[1]->Id, offered[2]->Id}));
}

TEST_F(AgentSessionTest, ShutdownEndsARequestThatHangsAtOnce) {
    SilentPort silent;
    AgentSessionOptions options = Options();
    options.apiBaseUrl = silent.BaseUrl();
    AgentSession session(std::move(options));
    auto signIn = session.SignInWithPasswordAsync(kUser, "irrelevant", false);
    ASSERT_TRUE(silent.WaitForClient());

    const auto started = std::chrono::steady_clock::now();
    session.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownHangGuard);
    EXPECT_EQ(FailureOf(signIn).kind(), ErrorKind::Cancelled);
}

TEST_F(AgentSessionTest, ShutdownEndsARequestTheServiceHoldsAtOnce) {
    SimulatorProcess& simulator = simulator_->Process();
    const long before = simulator.RequestsReceived("POST /v1/auth/token");
    simulator.AddFault("POST /v1/auth/token:delay=60000:count=1");
    AgentSession session(Options());
    auto signIn = session.SignInWithPasswordAsync(kUser, Password(), false);
    ASSERT_TRUE(simulator.WaitForRequests("POST /v1/auth/token", before + 1));

    const auto started = std::chrono::steady_clock::now();
    session.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownHangGuard);
    EXPECT_EQ(FailureOf(signIn).kind(), ErrorKind::Cancelled);
    simulator.ClearFaults();
}

// The browser was given the address and never comes back: the sign-in waits for its redirect
// (two minutes by default) until shutdown ends the wait.
TEST_F(AgentSessionTest, ShutdownEndsAnIdentityProviderSignInThatWaitsForTheBrowser) {
    const agent::test::TestBrowser browser("stay");
    std::string companyWithProvider;
    for (const auto& company : simulator_->Description()["Companies"]) {
        if (!company["ExternalProvider"].is_null()) companyWithProvider = company["Id"];
    }
    ASSERT_FALSE(companyWithProvider.empty());
    AgentSessionOptions options = Options();
    options.externalLogin.callbackPort = agent::test::PickCallbackPort();
    AgentSession session(std::move(options));
    auto signIn = session.SignInWithIdentityProviderAsync(
        simulator_->User(kUser)["Email"].get<std::string>(), companyWithProvider, false);
    ASSERT_TRUE(WaitUntil([&] { return browser.OpenedAddress() || signIn.isFinished(); }, kWaitLimit));
    ASSERT_TRUE(browser.OpenedAddress()) << "the sign-in ended before the browser was opened";

    const auto started = std::chrono::steady_clock::now();
    session.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownHangGuard);
    EXPECT_EQ(FailureOf(signIn).kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(session.HasValidToken());
}

// A wrong password and a service that is down fail with the same text prefix but tell the
// window apart which of the two happened.
TEST_F(AgentSessionTest, AWrongPasswordAndAServiceOutageAreToldApart) {
    SimulatorProcess& simulator = simulator_->Process();
    const struct {
        const char* name;
        const char* fault;  // empty: none
        bool rightPassword;
        ServiceFault expected;
        long status;
    } cases[] = {
        {"wrong password", "", false, ServiceFault::Unauthenticated, 401},
        {"service unavailable", "POST /v1/auth/token:status=503:count=1", true,
         ServiceFault::ServiceFailure, 503},
    };
    AgentSession session(Options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.fault != '\0') simulator.AddFault(c.fault);
        const Error refused = FailureOf(session.SignInWithPasswordAsync(
            kUser, c.rightPassword ? Password() : "Otra-Cosa", false));
        simulator.ClearFaults();
        EXPECT_EQ(refused.kind(), ErrorKind::InvalidState);
        EXPECT_EQ(refused.serviceFault(), c.expected);
        EXPECT_EQ(refused.httpStatus(), c.status);
        EXPECT_TRUE(refused.message().starts_with("No se pudo iniciar sesión: "))
            << refused.message();
        EXPECT_FALSE(session.HasValidToken());
    }
    // Neither attempt left anything behind that stops the next one.
    session.SignInWithPasswordAsync(kUser, Password(), false).waitForFinished();
    EXPECT_TRUE(session.HasValidToken());
}

}  // namespace
}  // namespace zentrika::test
