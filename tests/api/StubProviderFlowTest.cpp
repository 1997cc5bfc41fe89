// The browser sign-in through the session service against a scripted identity provider, for
// the answers the certificate service simulator never gives, and for the listener and browser
// failures: every failure has its exact message and leaves the session as it was.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/api/OidcTestSupport.h"
#include "tests/api/StubIdentityProvider.h"
#include "agent/api/OidcPkce.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/api/InMemoryCredentialStore.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;

// The "/" shows that the company id is escaped as %2F in the config request.
constexpr const char* kCompanyId = "acme/1";
constexpr const char* kHint = "ana@acme.example";

// Each test starts from a service that already holds a token, keys and a stored refresh token, so
// any failed attempt can be checked to have left all three and the callback port as they were.
class StubProviderFlowTest : public ::testing::Test {
protected:
    // A long redirect wait, so that only the timeout tests, which call UseWait again, can run out
    // of time.
    void SetUp() override { UseWait(30s); }

    // A service with this redirect wait, holding a session from before the attempt: a failed
    // attempt must leave it untouched.
    void UseWait(std::chrono::milliseconds wait) {
        // Replaces any earlier service, which lets a test shorten the wait after SetUp.
        service = MakeService(wait);
        previousToken = MakeToken("previous-access", std::chrono::hours(1));
        service->SetCurrentToken(previousToken);
        previousKeys = std::make_shared<const UserKeys>();
        service->SetCurrentUserKeys(previousKeys);
        // Put is done directly, so Saves() and Clears() stay at zero and ExpectSessionUnchanged
        // can test them against 0.
        store->Put("previous-refresh");
    }

    // The base URL gets a trailing "/"; the request targets recorded by the stub show how paths
    // are joined with it.
    std::unique_ptr<ZentrikaApiSessionService> MakeService(std::chrono::milliseconds wait) {
        ZentrikaApiSessionOptions options;
        options.externalLogin.callbackPort = port;
        options.externalLogin.redirectTimeout = wait;
        return std::make_unique<ZentrikaApiSessionService>(provider.BaseUrl() + "/", store,
                                                           options);
    }

    Failure Attempt(ZentrikaApiSessionService& session,
                    std::optional<std::string> companyId = std::string(kCompanyId)) {
        // The attempt's result is discarded; FailureOf reports how it failed.
        return FailureOf([&] { (void)session.LoginWithExternalProvider(kHint, companyId, true); });
    }

    void ExpectSessionUnchanged() {
        // Compares the shared pointers, so the same objects must be kept, not just equal copies.
        EXPECT_EQ(service->CurrentToken(), previousToken);
        EXPECT_EQ(service->CurrentUserKeys(), previousKeys);
        EXPECT_EQ(store->Stored(), "previous-refresh");
        EXPECT_EQ(store->Saves() + store->Clears(), 0);
        // Every attempt must release the callback listener, whatever its outcome.
        EXPECT_TRUE(PortIsFree(port));
    }

    // Declared before service, so MakeService in SetUp can read the port.
    int port = PickCallbackPort();
    StubIdentityProvider provider;
    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    std::unique_ptr<ZentrikaApiSessionService> service;
    std::shared_ptr<const TokenResponse> previousToken;
    std::shared_ptr<const UserKeys> previousKeys;
};

TEST_F(StubProviderFlowTest, IncompleteOrRefusedProviderSettingsStopBeforeDiscovery) {
    struct Case {
        StubIdentityProvider::Reply config;
        ErrorKind kind;
        std::string message;
    };
    const std::string invalid = "La configuración OIDC de la compañía no es válida.";
    // Blank, whitespace-only, differently cased or null fields, and a null document, are all
    // invalid settings. An error status instead reports the body the service sent, and an empty
    // 404 body leaves only the prefix.
    const std::vector<Case> cases = {
        {{200, R"({"Authority":"","ClientId":"c"})"}, ErrorKind::InvalidState, invalid},
        {{200, R"({"Authority":"http://idp","ClientId":" \t"})"}, ErrorKind::InvalidState, invalid},
        {{200, R"({"clientid":"c","AUTHORITY":null})"}, ErrorKind::InvalidState, invalid},
        {{200, "null"}, ErrorKind::InvalidState, invalid},
        {{500, R"({"Message":"caído"})"},
         ErrorKind::InvalidState,
         R"(No se pudo obtener la configuración externa: {"Message":"caído"})"},
        {{404, ""}, ErrorKind::InvalidState, "No se pudo obtener la configuración externa: "},
    };
    TestBrowser browser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.body);
        provider.config = c.config;
        ExpectFailure(Attempt(*service), c.kind, c.message);
    }
    // A 200 answer with an empty body is not JSON.
    provider.config = {200, ""};
    // Unlike a "null" body, which parses and is then refused as invalid settings.
    EXPECT_EQ(Attempt(*service).kind, ErrorKind::Json);

    // The company id travels escaped, without a bearer token.
    const auto requests = provider.ConfigRequests();
    ASSERT_FALSE(requests.empty());
    // The "/" in "acme/1" is sent as %2F.
    EXPECT_EQ(requests[0].target, "/v1/auth/token/external/config?companyId=acme%2F1");
    EXPECT_FALSE(requests[0].hasAuthorization);
    // Every case above stopped before the discovery document was asked for.
    EXPECT_TRUE(provider.DiscoveryRequests().empty());
    EXPECT_FALSE(browser.OpenedAddress());
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, AbsentCompanyIdOrLoginHintIsAMissingArgument) {
    TestBrowser browser;
    // No company id: nothing is asked of the API.
    Failure failure = Attempt(*service, std::nullopt);
    // Checked before any request: no config request is recorded.
    EXPECT_EQ(failure.kind, ErrorKind::MissingArgument);
    EXPECT_EQ(failure.argumentName, "companyId");
    EXPECT_TRUE(provider.ConfigRequests().empty());

    // No login hint: found when the authorization address is built, after the listener
    // started; it is closed again and no browser is opened.
    failure = FailureOf([&] { (void)service->LoginWithExternalProvider(std::nullopt, kCompanyId, true); });
    EXPECT_EQ(failure.kind, ErrorKind::MissingArgument);
    EXPECT_EQ(failure.argumentName, "loginHint");
    // The missing hint shows up only after config and discovery, as a single discovery request.
    EXPECT_EQ(provider.DiscoveryRequests().size(), 1u);
    EXPECT_FALSE(browser.OpenedAddress());
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, DiscoveryWithoutAnEndpointStartsNoListener) {
    const std::string unresolved = "No se pudo resolver metadata OpenID Connect.";
    const std::string base = provider.BaseUrl();
    const std::vector<std::string> documents = {
        R"({"authorization_endpoint":")" + base + R"(/idp/authorize","token_endpoint":""})",
        R"({"authorization_endpoint":"  ","token_endpoint":")" + base + R"(/idp/token"})",
        R"({"authorizationendpoint":"x","token_endpoint":"y"})",
        "null",
    };
    // Hold the callback port: had a listener been started, the error would be the busy port.
    int held = -1;
    // Holding the port open proves that no listener was tried: a listener attempt would have
    // reported a busy port instead.
    ASSERT_TRUE(CanListen("127.0.0.1", port, &held));
    TestBrowser browser;
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        provider.discovery = {200, document};
        ExpectFailure(Attempt(*service), ErrorKind::InvalidState, unresolved);
    }
    // An unsuccessful discovery answer is the HTTP layer's own failure.
    provider.discovery = {404, "{}"};
    // This failure is the HTTP layer's own message, not the session service's invalid-metadata
    // message.
    ExpectFailure(Attempt(*service), ErrorKind::HttpTransport,
                  "Response status code does not indicate success: 404 (Not Found).");
    ::close(held);

    // Discovery is read from the authority without its trailing "/".
    EXPECT_EQ(provider.DiscoveryRequests().at(0).target, "/idp/.well-known/openid-configuration");
    EXPECT_FALSE(browser.OpenedAddress());
    ExpectSessionUnchanged();
}

// Provider answers nested far beyond any stack are JSON errors, not a crash of the agent.
TEST_F(StubProviderFlowTest, DeeplyNestedProviderAnswersAreJsonErrors) {
    // 200,000 open brackets and then their closes: valid nesting, but deeper than a recursive
    // parser's stack could go.
    const std::string nested = std::string(200'000, '[') + std::string(200'000, ']');
    TestBrowser browser;
    provider.discovery = {200, nested};
    EXPECT_EQ(ErrorKindName(Attempt(*service).kind), ErrorKindName(ErrorKind::Json));
    // A valid discovery document again, so the nested body reaches the token endpoint next.
    provider.discovery = {200, R"({"authorization_endpoint":")" + provider.BaseUrl() +
                                   R"(/idp/authorize","token_endpoint":")" + provider.BaseUrl() +
                                   R"(/idp/token"})"};
    provider.token = {200, nested};
    EXPECT_EQ(ErrorKindName(Attempt(*service).kind), ErrorKindName(ErrorKind::Json));
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, CodeExchangeIsAPublicClientFormAndANullAnswerHasNoIdToken) {
    TestBrowser browser;
    const std::string noIdToken = "El proveedor de identidad no devolvió un id_token.";
    // A null answer, a blank id_token and an answer without id_token are all treated as having no
    // id_token.
    for (const std::string answer : {"null", R"({"id_token":" "})", R"({"access_token":"a"})"}) {
        SCOPED_TRACE(answer);
        provider.token = {200, answer};
        ExpectFailure(Attempt(*service), ErrorKind::InvalidState, noIdToken);
    }
    // The browser got the completed page, so the failure came after the redirect was handled.
    const auto page = browser.WaitForPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, "200 text/html");
    EXPECT_EQ(page->body, ExpectedPage(kPageCompleted));

    // The authorization request and the code exchange agree: one redirect address, and the
    // verifier sent is the one whose challenge went to the provider.
    const auto authorize = provider.AuthorizeRequests();
    const auto exchanges = provider.TokenRequests();
    ASSERT_EQ(authorize.size(), 3u);
    ASSERT_EQ(exchanges.size(), 3u);
    const std::string redirect =
        "http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Fcallback%2F";
    std::smatch challenge;
    // 43 base64url characters is the length of an unpadded SHA-256 digest, the PKCE S256
    // challenge.
    ASSERT_TRUE(std::regex_search(authorize[2].target, challenge,
                                  std::regex("&code_challenge=([A-Za-z0-9_-]{43})&")));
    EXPECT_NE(authorize[2].target.find("?client_id=stub%20client&response_type=code&redirect_uri=" +
                                       redirect + "&scope=openid%20profile%20email&"),
              std::string::npos)
        << authorize[2].target;
    const StubIdentityProvider::Recorded& form = exchanges[2];
    std::smatch verifier;
    // In the form, a space is written as "+" and a literal "+" as %2B, so the code "stub+code one"
    // that the authorize redirect sent becomes "stub%2Bcode+one", and "stub client" becomes
    // "stub+client".
    ASSERT_TRUE(std::regex_match(form.body, verifier,
                                 std::regex("grant_type=authorization_code&client_id=stub\\+client"
                                            "&code=stub%2Bcode\\+one&redirect_uri=" +
                                            redirect + "&code_verifier=([A-Za-z0-9_-]{43})")))
        << form.body;
    // The verifier sent in the third exchange hashes to the challenge sent in the third
    // authorization request.
    EXPECT_EQ(CreateCodeChallenge(verifier[1].str()), challenge[1].str());
    EXPECT_EQ(form.contentType, "application/x-www-form-urlencoded");
    EXPECT_FALSE(form.hasAuthorization);
    // A fresh verifier for every attempt.
    EXPECT_NE(exchanges[0].body, exchanges[1].body);
    // With no id_token, the flow never reached the API exchange.
    EXPECT_TRUE(provider.ExchangeRequests().empty());
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, ApiExchangeFailuresKeepTheSession) {
    struct Case {
        StubIdentityProvider::Reply exchange;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{401, R"({"Message":"no"})"},
         ErrorKind::InvalidState,
         R"(No se pudo canjear el token externo: {"Message":"no"})"},
        {{200, R"({"AccessToken":" ","RefreshToken":"r"})"},
         ErrorKind::InvalidState,
         "No se recibió un token válido desde el API."},
        {{200, "null"}, ErrorKind::InvalidState, "No se recibió un token válido desde el API."},
    };
    TestBrowser browser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange.body);
        provider.exchange = c.exchange;
        ExpectFailure(Attempt(*service), c.kind, c.message);
    }
    const auto exchanges = provider.ExchangeRequests();
    // One exchange per case, so no failure was retried.
    ASSERT_EQ(exchanges.size(), cases.size());
    EXPECT_EQ(exchanges[0].target, "/v1/auth/token/external");
    // The company id is sent unescaped inside the JSON body, together with the provider's
    // id_token.
    EXPECT_EQ(exchanges[0].body, R"({"CompanyId":"acme/1","IdToken":"header.payload.signature"})");
    EXPECT_EQ(exchanges[0].contentType, "application/json");
    EXPECT_FALSE(exchanges[0].hasAuthorization);
    ExpectSessionUnchanged();
}

// The new token from the exchange is set before the key request fails, but the old keys and the
// stored refresh token are kept.
TEST_F(StubProviderFlowTest, UserKeysFailureAfterTheExchangeKeepsTheNewTokenLikeAPasswordSignIn) {
    provider.keys = {500, "sin claves"};
    TestBrowser browser;
    ExpectFailure(Attempt(*service), ErrorKind::InvalidState,
                  "No se pudieron obtener las claves del usuario. sin claves");
    ASSERT_TRUE(service->CurrentToken());
    EXPECT_EQ(service->CurrentToken()->AccessToken, "api-access");
    EXPECT_EQ(service->CurrentUserKeys(), previousKeys);
    EXPECT_EQ(store->Stored(), "previous-refresh");
}

TEST_F(StubProviderFlowTest, NoRedirectTimesOutAndFreesThePort) {
    // A 1.5 s wait keeps the test short; the elapsed time is checked against it below.
    UseWait(1500ms);
    TestBrowser browser("stay");
    const auto started = std::chrono::steady_clock::now();
    ExpectFailure(Attempt(*service), ErrorKind::Timeout,
                  "Se agotó el tiempo esperando respuesta del proveedor de identidad.");
    // Shows the wait ran out rather than ending early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(provider.TokenRequests().empty());
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, SecondAttemptWhileOneWaitsFailsOnTheBusyPort) {
    auto waiting = MakeService(3s);
    TestBrowser browser("stay");
    // The first attempt runs on another thread and holds the callback port for up to 3 s.
    std::future<Failure> first = std::async(std::launch::async, [&] {
        return FailureOf([&] { (void)waiting->LoginWithExternalProvider(kHint, kCompanyId, true); });
    });
    // The second attempt must start only once the first is listening, or it would not meet a busy
    // port.
    ASSERT_TRUE(WaitUntilListening(port, 10s));

    const std::string p = std::to_string(port);
    ExpectFailure(
        Attempt(*service), ErrorKind::Platform,
        "No se pudo escuchar en http://127.0.0.1:" + p + ": el puerto " + p + " ya está en uso.");
    // The fixture's service is the one that failed, and its session is untouched.
    EXPECT_EQ(service->CurrentToken(), previousToken);

    // With no redirect, the first attempt still ends by its own timeout, after the second failed.
    ExpectFailure(first.get(), ErrorKind::Timeout,
                  "Se agotó el tiempo esperando respuesta del proveedor de identidad.");
    EXPECT_EQ(provider.AuthorizeRequests().size(), 1u);  // only the first attempt's browser
    ExpectSessionUnchanged();
}

TEST_F(StubProviderFlowTest, BrowserThatCannotBeOpenedFailsTheAttemptAtOnce) {
    TestBrowser browser;
    // xdg-open finds no way to open the address.
    ::setenv("BROWSER", "/bin/false", 1);
    ExpectFailure(Attempt(*service), ErrorKind::Platform,
                  "No se pudo abrir el navegador: xdg-open terminó con el código 3.");
    // xdg-open itself cannot be found.
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", zentrika::test::MakeTempFolder("empty").c_str(), 1);
    const Failure missing = Attempt(*service);
    ::setenv("PATH", path.c_str(), 1);
    ExpectFailure(missing, ErrorKind::Platform,
                  "No se pudo abrir el navegador: xdg-open: No such file or directory");
    ExpectSessionUnchanged();
}

}  // namespace
}  // namespace zentrika::agent::test
