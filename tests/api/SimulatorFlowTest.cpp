// Real flows against the certificate service simulator: sign-in, user keys, every query,
// the remembered session across a restart, and renewal of short-lived tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ApiTestSupport.h"
#include "InMemoryCredentialStore.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "tests/support/SilentPort.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::agent::test {
namespace {

using nlohmann::json;
using zentrika::test::SimulatorProcess;

// Fixture sharing one simulator process across the whole suite, while each test gets its own
// credential store and session service.
class SimulatorFlowTest : public ::testing::Test {
protected:
    // Started once before the first test and stopped after the last, so faults a test adds must be
    // cleared before the next test runs against the same process.
    static void SetUpTestSuite() { simulator = SimulatorProcess::Start(); }
    static void TearDownTestSuite() { simulator.reset(); }

    // The JSON description of the simulator's seeded demo data; the helpers below take their
    // expected values from it rather than hard-coding them.
    const json& Demo() const { return simulator->description(); }
    // The first listed user is the one every fixture test signs in as.
    const json& User() const { return Demo()["Users"][0]; }
    // The fixture company: the first entry in that user's Companies array.
    std::string CompanyId() const { return User()["Companies"][0]["CompanyId"]; }
    // Demo certificates of one Kind in the fixture company. For any kind other than "Company" they
    // must also belong to the fixture user, so "CompanyUser" gives only that user's own
    // certificates, which is what GetMyCertificatesAsync is expected to return.
    std::vector<json> Certificates(const std::string& kind) const {
        std::vector<json> found;
        for (const auto& c : Demo()["Certificates"]) {
            if (c["Kind"] == kind && c["CompanyId"] == CompanyId() &&
                (kind == "Company" || c["UserId"] == User()["UserId"])) {
                found.push_back(c);
            }
        }
        return found;
    }
    // Password sign-in by user name; .result() blocks until the sign-in ends. With remember left
    // true, the refresh token ends up in the fixture's store.
    void SignIn(ZentrikaApiSessionService& session, bool remember = true) {
        session.LoginAsync(User()["UserName"], SecretString(User()["Password"].get<std::string>()), remember).result();
    }

    static std::unique_ptr<SimulatorProcess> simulator;
    // A fresh store for each test; a remembered sign-in's saved session is read back from here.
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    // This can read the static simulator because SetUpTestSuite has already run before any fixture
    // object is built.
    ZentrikaApiSessionService service{simulator->BaseUrl(), store};
};
std::unique_ptr<SimulatorProcess> SimulatorFlowTest::simulator;

// The sign-in name here is the email, not the user name, so both forms are accepted.
TEST_F(SimulatorFlowTest, SignInLoadsTheUsersKeysAndIdentity) {
    const TokenResponse token =
        service.LoginAsync(User()["Email"], SecretString(User()["Password"].get<std::string>()), true).result();
    EXPECT_FALSE(token.AccessToken.empty());
    EXPECT_EQ(token.UserName, User()["UserName"]);
    EXPECT_TRUE(service.HasValidToken());
    const auto keys = service.CurrentUserKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->PublicKey, User()["PublicKey"]);
    EXPECT_FALSE(keys->EncryptedPrivateKey.empty());
    EXPECT_FALSE(keys->Salt.empty());
    EXPECT_FALSE(keys->Iv.empty());
    // A remembered sign-in writes its session to the store straight away.
    EXPECT_TRUE(store->Stored().has_value());

    const auto info = service.GetCurrentUserInfoAsync().result();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Email, User()["Email"]);
    EXPECT_EQ(info->Name, User()["Name"]);
}

TEST_F(SimulatorFlowTest, WrongPasswordIsRefusedWithTheServicesAnswer) {
    const Failure failure =
        FailureOf(service.LoginAsync(User()["UserName"], "not the password", true));
    // Kinds are compared by name so that a mismatch prints readable names instead of enum numbers.
    EXPECT_EQ(ErrorKindName(failure.kind), ErrorKindName(ErrorKind::InvalidState));
    // rfind with position 0 returns 0 only when the message starts with the prefix, so the text
    // the service sent after it may vary.
    EXPECT_EQ(failure.message.rfind("No se pudo iniciar sesión: ", 0), 0u) << failure.message;
    EXPECT_FALSE(service.CurrentToken());
    // A refused sign-in neither saves nor clears anything in the store.
    EXPECT_EQ(store->Saves() + store->Clears(), 0);
}

TEST_F(SimulatorFlowTest, EveryQueryAnswersWithTheDemoData) {
    SignIn(service);
    const auto companies = service.GetCompaniesAsync().result();
    EXPECT_TRUE(std::any_of(companies.begin(), companies.end(),
                            [&](const auto& c) { return c.Id == CompanyId(); }));

    const auto groups = service.GetCertificateGroupsAsync(CompanyId()).result();
    ASSERT_FALSE(groups.empty());
    for (const auto& g : groups) EXPECT_EQ(g.CompanyId, CompanyId());

    const auto all = service.GetCompanyCertificatesAsync(CompanyId()).result();
    // With no group given, every company certificate is returned, matching the count in the demo
    // data.
    EXPECT_EQ(all.size(), Certificates("Company").size());
    const auto ofGroup = service.GetCompanyCertificatesAsync(CompanyId(), groups[0].Id).result();
    ASSERT_FALSE(ofGroup.empty());
    // Same as "no more than all": a group's certificates are a subset of the company's.
    EXPECT_LT(ofGroup.size(), all.size() + 1);
    for (const auto& c : ofGroup) EXPECT_EQ(c.CertificateGroupId, groups[0].Id);

    const auto mine = service.GetMyCertificatesAsync(CompanyId()).result();
    ASSERT_EQ(mine.size(), Certificates("CompanyUser").size());
    ASSERT_FALSE(mine.empty());

    // Public parts and wrapped keys of both kinds of certificate.
    const CompanyCertificateDto& company = all.at(0);
    const CompanyUserCertificateDto& own = mine.at(0);
    // Looks a certificate up by Id in the demo data; an unknown id gives a null json, so its
    // ["PublicPart"] would not match.
    auto described = [&](const std::string& id) {
        for (const auto& c : Demo()["Certificates"]) {
            if (c["Id"] == id) return c;
        }
        return json();
    };
    EXPECT_EQ(service.GetCertificatePublicPartAsync(company).result(),
              described(company.Id)["PublicPart"]);
    EXPECT_EQ(service.GetCertificatePublicPartAsync(own).result(), described(own.Id)["PublicPart"]);

    // GetKeyAsync takes a CertificateWithPublicDto, so the base part of the user certificate is
    // copied in and Kind is set by hand so that the company-user key is requested.
    CertificateWithPublicDto loaded;
    static_cast<BaseCertificateDto&>(loaded) = own;
    loaded.Kind = CertificateKind::CompanyUser;
    for (const auto& key :
         {service.GetKeyAsync(company).result(), service.GetKeyAsync(loaded).result()}) {
        ASSERT_TRUE(key);
        EXPECT_FALSE(key->EncryptedPrivateKey.empty());
        EXPECT_FALSE(key->Iv.empty());
    }
    const auto companyKeys = service.GetCompanyKeysAsync(CompanyId()).result();
    ASSERT_TRUE(companyKeys);
    EXPECT_FALSE(companyKeys->EncryptedPrivateKey.empty());
    EXPECT_FALSE(companyKeys->EncryptedAesKey.empty());
    EXPECT_FALSE(companyKeys->IV.empty());

    // Only checks that some answer came back.
    EXPECT_FALSE(service.RequestMasterPasswordChangeAsync().result().empty());
}

TEST_F(SimulatorFlowTest, RememberedSessionSurvivesARestartAndRotates) {
    SignIn(service);
    // The refresh token saved by the remembered sign-in, kept so the test can show it is rotated.
    const std::string first = store->Stored().value();

    // A second service on the same store stands in for the agent starting again: it has no session
    // in memory, only what the store kept.
    ZentrikaApiSessionService restarted(simulator->BaseUrl(), store);
    ASSERT_TRUE(restarted.TryRefreshWithSavedSessionAsync().result());
    EXPECT_TRUE(restarted.HasValidToken());
    EXPECT_TRUE(restarted.CurrentUserKeys());
    const std::string rotated = store->Stored().value();
    // The refresh hands out a new refresh token and saves it over the old one.
    EXPECT_NE(rotated, first);
    EXPECT_FALSE(restarted.GetCompaniesAsync().result().empty());

    // The rotated-out token is refused: signed out, and what is on disk stays.
    store->Put(first);
    // The store now holds the rotated-out token again, so the refresh is refused and the in-memory
    // session is dropped, but the stored value is left as it was.
    EXPECT_FALSE(restarted.TryRefreshWithSavedSessionAsync().result());
    EXPECT_FALSE(restarted.CurrentToken());
    EXPECT_FALSE(restarted.CurrentUserKeys());
    EXPECT_EQ(store->Stored(), std::optional<std::string>(first));
}

TEST_F(SimulatorFlowTest, SignInWithoutRememberingForgetsTheSavedSession) {
    // Stands for a session saved by an earlier run.
    store->Put("from an earlier run");
    SignIn(service, false);
    // Signing in without remembering clears that saved session rather than keeping it.
    EXPECT_EQ(store->Stored(), std::nullopt);
    EXPECT_FALSE(service.TryRefreshWithSavedSessionAsync().result());
    // The refresh failed only for lack of a saved session; the session from the sign-in is still
    // valid.
    EXPECT_TRUE(service.HasValidToken());
}

// A redirect answer never takes a request to the address it names: the operation fails with the
// status and that address, and a catcher listening there sees no connection at all.
TEST_F(SimulatorFlowTest, ARedirectIsReportedAndNeverFollowed) {
    // Listens at the address the redirects point to; it is checked after each case for a pending
    // connection.
    zentrika::test::SilentPort catcher;
    const std::string companyId = CompanyId();
    // Signs the fixture service in once to get a real certificate id for the key endpoint's path.
    const CompanyCertificateDto company = [&] {
        SignIn(service);
        return service.GetCompanyCertificatesAsync(companyId).result().at(0);
    }();
    enum class Operation { SignIn, Refresh, Query, Key };
    struct Case {
        Operation operation;
        std::string endpoint;  // "METHOD /path" of the answer that redirects
    };
    const Case operations[] = {
        {Operation::SignIn, "POST /v1/auth/token"},
        {Operation::Refresh, "POST /v1/auth/refresh"},
        {Operation::Query, "GET /v1/companies"},
        {Operation::Key, "GET /v1/company-certificates/" + company.Id + "/key"},
    };
    // Every operation is tried with each of the temporary and permanent redirect statuses.
    for (const int status : {307, 308, 302}) {
        for (const Case& c : operations) {
            // "POST /v1/auth/token" gives "/v1/auth/token", the path for the catcher's address and
            // the expected message.
            const std::string path = c.endpoint.substr(c.endpoint.find(' ') + 1);
            const std::string target = catcher.BaseUrl() + path;
            SCOPED_TRACE(c.endpoint + " " + std::to_string(status));
            // A fresh service whose remembered session is valid, so that only the answer of the
            // endpoint under test redirects.
            auto saved = std::make_shared<InMemoryCredentialStore>();
            ZentrikaApiSessionService tried(simulator->BaseUrl(), saved);
            tried.LoginAsync(User()["UserName"], SecretString(User()["Password"].get<std::string>()), true).result();
            const std::string remembered = saved->Stored().value();
            // One-shot fault (count=1): the next matching request gets this status with a redirect
            // to the catcher, and later requests are answered normally.
            simulator->AddFault(c.endpoint + ":status=" + std::to_string(status) +
                                ":count=1:redirect=" + target + "?from=simulator");
            // For example, status 307 on the companies query gives "... answered with the redirect
            // status 307 to <catcher>/v1/companies; ...". The "?from=simulator" query is not part
            // of the expected text.
            const std::string expected = "The server at " + simulator->BaseUrl() + path +
                                         " answered with the redirect status " +
                                         std::to_string(status) + " to " + target +
                                         "; redirects are not followed, so nothing was sent there.";
            switch (c.operation) {
                case Operation::SignIn: {
                    // The fault is now armed on the token endpoint, so a fresh service signing in
                    // is the request that meets it.
                    ZentrikaApiSessionService fresh(simulator->BaseUrl(), saved);
                    ExpectFailure(
                        FailureOf(fresh.LoginAsync(User()["UserName"], SecretString(User()["Password"].get<std::string>()), true)),
                        ErrorKind::HttpTransport, expected);
                    EXPECT_FALSE(fresh.CurrentToken());
                    break;
                }
                case Operation::Refresh: {
                    // On restart only the saved session exists, so the redirected refresh fails,
                    // and the stored token is kept because the redirect did not refuse it.
                    ZentrikaApiSessionService restarted(simulator->BaseUrl(), saved);
                    EXPECT_FALSE(restarted.TryRefreshWithSavedSessionAsync().result());
                    EXPECT_FALSE(restarted.CurrentToken());
                    EXPECT_EQ(saved->Stored(), std::optional<std::string>(remembered));
                    // A query that needed the refresh tells the redirect, not only that no
                    // token was there.
                    simulator->AddFault(c.endpoint + ":status=" + std::to_string(status) +
                                        ":count=1:redirect=" + target + "?from=simulator");
                    ZentrikaApiSessionService queried(simulator->BaseUrl(), saved);
                    ExpectFailure(FailureOf(queried.GetCompaniesAsync()), ErrorKind::InvalidState,
                                  "No hay un token válido para consultar compañías. " + expected);
                    break;
                }
                case Operation::Query:
                    // tried holds a valid token, so only the query itself meets the fault.
                    ExpectFailure(FailureOf(tried.GetCompaniesAsync()), ErrorKind::HttpTransport,
                                  expected);
                    break;
                case Operation::Key:
                    ExpectFailure(FailureOf(tried.GetKeyAsync(company)), ErrorKind::HttpTransport,
                                  expected);
                    break;
            }
            // Checked for every case: no redirect, whatever its status, made a connection to the
            // catcher.
            EXPECT_FALSE(catcher.HasWaitingClient()) << "a request reached the redirect's target";
            // Also clears a fault that was never used because the operation failed before reaching
            // it.
            simulator->ClearFaults();
        }
    }
}

// Runs its own simulator because the token lifetime is a startup option and would affect the
// shared one.
TEST(SimulatorShortTokens, ATokenCloseToExpiryIsRenewedBeforeTheQuery) {
    // Tokens live 30 s: never "valid" by the one-minute rule, so every query renews first.
    auto shortLived = SimulatorProcess::Start({"--token-lifetime", "30"});
    const json& user = shortLived->description()["Users"][0];
    auto store = std::make_shared<InMemoryCredentialStore>();
    ZentrikaApiSessionService service(shortLived->BaseUrl(), store);
    service.LoginAsync(user["UserName"], SecretString(user["Password"].get<std::string>()), true).result();
    // Just after sign-in the token is already not valid, because 30 s is less than the minute left
    // that HasValidToken requires.
    EXPECT_FALSE(service.HasValidToken());
    const SecretString firstAccess = service.CurrentToken()->AccessToken;
    const std::string firstRefresh = store->Stored().value();

    // The query succeeds because the service renews before sending it; the access token and the
    // stored refresh token both change.
    EXPECT_FALSE(service.GetCompaniesAsync().result().empty());
    EXPECT_NE(service.CurrentToken()->AccessToken, firstAccess);
    EXPECT_NE(store->Stored().value(), firstRefresh);
    EXPECT_TRUE(service.CurrentUserKeys());
}

}  // namespace
}  // namespace zentrika::agent::test
