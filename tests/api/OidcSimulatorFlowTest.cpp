// The browser sign-in for real: the session service against the certificate service
// simulator and its identity provider, with xdg-open starting the test browser.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/api/OidcTestSupport.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "platform/UriEscape.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/api/InMemoryCredentialStore.h"
#include "tests/support/SilentPort.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zentrika::test::SimulatorProcess;

// Runs the whole browser sign-in against a simulator process. StartSimulator launches it with this
// test's redirect address, builds a session service with the fixture's callback port and a
// 30-second redirect wait, and seeds an earlier session so that failures can be shown to leave it
// untouched. LoginWithExternalProvider then opens a TestBrowser, whose mode sets what it does with
// the redirect; the test reads back the address it opened and the page it got. Demo data comes
// from the simulator's description JSON: its first user and the first company whose
// ExternalProvider is not null.
class SimulatorFlowTest : public ::testing::Test {
protected:
    // The simulator accepts exactly this test's redirect address.
    void StartSimulator(std::vector<std::string> extraArgs = {}) {
        // Appended after any caller arguments, so every simulator run accepts this fixture's
        // address.
        extraArgs.insert(extraArgs.end(), {"--oidc-redirect-uri", RedirectAddress()});
        simulator = SimulatorProcess::Start(extraArgs);
        ZentrikaApiSessionOptions options;
        options.externalLogin.callbackPort = port;
        options.externalLogin.redirectTimeout = 30s;
        service = std::make_unique<ZentrikaApiSessionService>(simulator->BaseUrl(), store, options);
        // A session from before the attempt.
        previousToken = MakeToken("previous-access", std::chrono::hours(1));
        service->SetCurrentToken(previousToken);
        store->Put("previous-refresh");
    }

    std::string RedirectAddress() const {
        // Uses localhost and the trailing slash so it matches the listener path "/callback/"
        // exactly; the authorize address carries it escaped.
        return "http://localhost:" + std::to_string(port) + "/callback/";
    }
    const json& Demo() const { return simulator->description(); }
    const json& Ana() const { return Demo()["Users"][0]; }
    // Returns the first matching company; throwing when none has a provider makes a test fail at
    // once instead of reading a null field.
    const json& CompanyWithProvider() const {
        for (const auto& company : Demo()["Companies"]) {
            if (!company["ExternalProvider"].is_null()) return company;
        }
        throw std::runtime_error("no company with an identity provider");
    }

    // Asks to remember the session, so a failure that still saved a refresh text would show up in
    // the store's counts.
    Failure FailedAttempt() {
        return FailureOf([&] { (void)service->LoginWithExternalProvider(
            Ana()["Email"].get<std::string>(), CompanyWithProvider()["Id"].get<std::string>(),
            true); });
    }

    void ExpectSessionUnchanged() {
        // Compares shared pointers, so the very same token object must still be current, not
        // merely an equal one.
        EXPECT_EQ(service->CurrentToken(), previousToken);
        EXPECT_FALSE(service->CurrentUserKeys());
        EXPECT_EQ(store->Stored(), "previous-refresh");
        // Saves and clears are counted, so even writing back the same text would fail here.
        EXPECT_EQ(store->Saves() + store->Clears(), 0);
        EXPECT_TRUE(PortIsFree(port));
    }

    int port = PickCallbackPort();
    std::unique_ptr<SimulatorProcess> simulator;
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    std::unique_ptr<ZentrikaApiSessionService> service;
    std::shared_ptr<const TokenResponse> previousToken;
};

TEST_F(SimulatorFlowTest, SignsInThroughTheBrowserAndRemembersByTheFlag) {
    StartSimulator();
    const json& company = CompanyWithProvider();
    const std::string authority = company["ExternalProvider"]["Authority"];
    struct Case {
        bool remember;
        std::string browserMode;
    };
    // The second attempt's browser first asks the listener for another path: 404, and the
    // wait goes on.
    for (const Case& c : {Case{true, "follow"}, Case{false, "other-path"}}) {
        SCOPED_TRACE(c.browserMode);
        TestBrowser browser(c.browserMode);
        const TokenResponse token =
            service
                ->LoginWithExternalProvider(Ana()["Email"].get<std::string>(),
                                                 company["Id"].get<std::string>(), c.remember);

        // Signed in as the provider's user, exactly as after a password sign-in.
        EXPECT_EQ(token.UserName, Ana()["UserName"]);
        EXPECT_FALSE(token.AccessToken.empty());
        ASSERT_TRUE(service->CurrentToken());
        EXPECT_EQ(service->CurrentToken()->AccessToken, token.AccessToken);
        EXPECT_TRUE(service->HasValidToken());
        ASSERT_TRUE(service->CurrentUserKeys());
        EXPECT_EQ(service->CurrentUserKeys()->PublicKey, Ana()["PublicKey"]);
        // With remember the stored refresh text is replaced; without it the store ends up empty,
        // even though the round before had stored one.
        if (c.remember) {
            ASSERT_TRUE(store->Stored());
            EXPECT_NE(*store->Stored(), "previous-refresh");
        } else {
            EXPECT_FALSE(store->Stored());
        }

        const auto page = browser.WaitForPage();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, "200 text/html");
        EXPECT_EQ(page->body, ExpectedPage(kPageCompleted));
        const auto opened = browser.OpenedAddress();
        ASSERT_TRUE(opened);
        // rfind at position 0 is a starts-with test: the address begins with the authority's
        // authorize endpoint, the client id, response_type=code and the escaped redirect address,
        // and the login hint is its last parameter.
        EXPECT_EQ(opened->rfind(authority +
                                    "/authorize?client_id=zentrika-desktop&response_type=code"
                                    "&redirect_uri=" +
                                    EscapeDataString(RedirectAddress()) + "&scope=",
                                0),
                  0u)
            << *opened;
        EXPECT_TRUE(opened->ends_with("&login_hint=" +
                                      EscapeDataString(Ana()["Email"].get<std::string>())));
        if (c.browserMode == "other-path") {
            // The 404 for the other path did not end the wait, since the sign-in above still
            // completed.
            EXPECT_EQ(browser.OtherPathStatus(), "404");
        }
        // The port is released after each attempt, so the next round can listen on it again.
        EXPECT_TRUE(PortIsFree(port));
    }
    // The session works for the queries like any other.
    EXPECT_FALSE(service->GetCompanies().empty());
}

TEST_F(SimulatorFlowTest, ProviderRefusalShowsTheFailurePage) {
    // With --oidc-deny the provider sends an error back instead of a code; the browser gets the
    // failure page and the message carries the error name.
    StartSimulator({"--oidc-deny"});
    TestBrowser browser;
    ExpectFailure(FailedAttempt(), ErrorKind::InvalidState,
                  "Error devuelto por el proveedor de identidad: access_denied");
    const auto page = browser.WaitForPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, ExpectedPage(kPageFailed));
    ExpectSessionUnchanged();
}

TEST_F(SimulatorFlowTest, StateDifferingOnlyInLetterCaseIsRefusedAfterTheCompletedPage) {
    StartSimulator();
    // The browser changes the letter case of state; the browser still receives the completed page,
    // yet the attempt fails, so the state comparison is case-sensitive.
    TestBrowser browser("upper-state");
    ExpectFailure(FailedAttempt(), ErrorKind::InvalidState,
                  "La respuesta de autenticación no es válida.");
    const auto page = browser.WaitForPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, ExpectedPage(kPageCompleted));
    ExpectSessionUnchanged();
}

TEST_F(SimulatorFlowTest, RefusedCodeExchangeGivesTheProvidersAnswer) {
    StartSimulator();
    // The code is spent before the agent exchanges it, as by someone who intercepted it.
    TestBrowser browser("spend-code");
    // The provider's JSON error body appears verbatim after the prefix.
    ExpectFailure(
        FailedAttempt(), ErrorKind::InvalidState,
        "No se pudo obtener token del proveedor externo: "
        R"({"error":"invalid_grant","error_description":"Unknown or already used code."})");
    ExpectSessionUnchanged();
}

// The provider's discovery document or its token endpoint answering with a redirect: the
// attempt fails naming the status and the address, and nothing (no code, no verifier) is sent
// there.
TEST_F(SimulatorFlowTest, ARedirectOfTheProviderIsReportedAndNeverFollowed) {
    StartSimulator();
    zentrika::test::SilentPort catcher;
    const std::string authority = CompanyWithProvider()["ExternalProvider"]["Authority"];
    struct Case {
        std::string fault;    // METHOD and path of the simulator's fault
        std::string address;  // the address the agent asked
        std::string browserMode;
    };
    // The provider's path on the simulator is the authority minus the base URL, so an authority of
    // the base URL plus "/p" gives "/p".
    const std::string providerPath = authority.substr(simulator->BaseUrl().size());
    const Case cases[] = {
        {"GET " + providerPath + "/.well-known/openid-configuration",
         authority + "/.well-known/openid-configuration", ""},
        {"POST " + providerPath + "/token", authority + "/token", "follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // One 308 answer pointing at the catcher's address; ClearFaults at the end of the round
        // removes whatever is left.
        simulator->AddFault(c.fault + ":status=308:count=1:redirect=" + catcher.BaseUrl() + "/x");
        std::unique_ptr<TestBrowser> browser;
        // Discovery fails before any browser opens, so that case needs none; the token case needs
        // a following browser so that the attempt reaches the code exchange.
        if (!c.browserMode.empty()) browser = std::make_unique<TestBrowser>(c.browserMode);
        ExpectFailure(FailedAttempt(), ErrorKind::HttpTransport,
                      "The server at " + c.address + " answered with the redirect status 308 to " +
                          catcher.BaseUrl() +
                          "/x; redirects are not followed, so nothing was "
                          "sent there.");
        ExpectSessionUnchanged();
        EXPECT_FALSE(catcher.HasWaitingClient()) << "a request reached the redirect's target";
        simulator->ClearFaults();
    }
}

TEST_F(SimulatorFlowTest, ProviderSettingsRefusedByTheApiOpenNoBrowser) {
    StartSimulator();
    std::string withoutProvider;
    for (const auto& company : Demo()["Companies"]) {
        // Keeps the last company without a provider; any such company serves.
        if (company["ExternalProvider"].is_null()) withoutProvider = company["Id"];
    }
    ASSERT_FALSE(withoutProvider.empty());
    struct Case {
        std::string companyId;
        std::string message;
    };
    const std::string prefix = "No se pudo obtener la configuración externa: ";
    // Each refusal is the API's JSON answer after the prefix: an unknown id, a company without a
    // provider, and an empty id.
    const std::vector<Case> cases = {
        {"no-such-company", prefix + R"({"Message":"La compañía no existe."})"},
        {withoutProvider,
         prefix +
             R"({"Message":"La compañía no tiene configurado un proveedor de identidad externo."})"},
        {"", prefix + R"({"Message":"El parámetro companyId es obligatorio."})"},
    };
    TestBrowser browser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.companyId);
        ExpectFailure(FailureOf([&] { (void)service->LoginWithExternalProvider(
                          Ana()["Email"].get<std::string>(), c.companyId, true); }),
                      ErrorKind::InvalidState, c.message);
    }
    // All refusals come before the browser step, so nothing was opened.
    EXPECT_FALSE(browser.OpenedAddress());
    ExpectSessionUnchanged();
}

}  // namespace
}  // namespace zentrika::agent::test
