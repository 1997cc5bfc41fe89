// Sign-in, token life and the remembered session, against a scripted local HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ApiTestSupport.h"
#include "InMemoryCredentialStore.h"
#include "StubServer.h"
#include "agent/api/ZentrikaApiSessionService.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;
using Reply = StubServer::Reply;

// The message expected for the three base addresses that are not absolute URIs.
constexpr const char* kNotAbsolute =
    "An invalid request URI was provided. The request URI must be an absolute URI.";

// The stub is declared before the service, so it exists when the service is given its BaseUrl.
class SessionServiceTest : public ::testing::Test {
protected:
    SessionServiceTest()
        : store(std::make_shared<InMemoryCredentialStore>()), service(stub.BaseUrl(), store) {}

    StubServer stub;
    std::shared_ptr<InMemoryCredentialStore> store;
    ZentrikaApiSessionService service;
};

// Login posts the credentials as JSON with no Authorization header. It then fetches keys with the
// new token as Bearer. Because remember is true, the refresh token ends up in the store.
TEST_F(SessionServiceTest, LoginSendsCredentialsLoadsKeysAndRemembersTheRefreshToken) {
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc-1", "ref-1")});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});

    const TokenResponse token = service.Login("ana@example.com", "s3cr\"et", true);

    EXPECT_EQ(token.AccessToken, "acc-1");
    EXPECT_EQ(token.UserName, "ana");
    EXPECT_EQ(token.Email, "ana@example.com");
    ASSERT_TRUE(service.CurrentToken());
    EXPECT_EQ(service.CurrentToken()->AccessToken, "acc-1");
    EXPECT_TRUE(service.HasValidToken());
    ASSERT_TRUE(service.CurrentUserKeys());
    EXPECT_EQ(service.CurrentUserKeys()->EncryptedPrivateKey, (Bytes{1, 2, 3}));
    EXPECT_EQ(service.CurrentUserKeys()->Iv, Bytes{6});
    EXPECT_EQ(store->Stored(), std::optional<std::string>("ref-1"));

    const auto login = stub.RequestsTo("/v1/auth/token");
    ASSERT_EQ(login.size(), 1u);
    // The comparison is on the exact text: the quote in the password must arrive escaped, and the
    // fields must come in this order.
    EXPECT_EQ(login[0].body, R"({"UserNameOrEmail":"ana@example.com","Password":"s3cr\"et"})");
    EXPECT_EQ(login[0].contentType, "application/json");
    EXPECT_FALSE(login[0].hasAuthorization);
    const auto keys = stub.RequestsTo("/v1/auth/keys");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].method, "GET");
    EXPECT_EQ(keys[0].authorization, "Bearer acc-1");
}

// The TokenType from the answer ("mac") is returned unchanged, yet requests still carry "Bearer".
TEST_F(SessionServiceTest, AuthorizationSchemeIsAlwaysBearer) {
    stub.On(
        "POST", "/v1/auth/token",
        {200, R"({"AccessToken":"acc","TokenType":"mac","ExpiresAtUtc":")" + IsoIn(1h) + R"("})"});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    EXPECT_EQ(service.Login("ana", "pw", false).TokenType, "mac");
    EXPECT_EQ(stub.RequestsTo("/v1/auth/keys").at(0).authorization, "Bearer acc");
}

// The store holds "earlier" before each sign-in. With remember and a non-blank refresh token, the
// new token replaces it. Not remembering, or an empty or whitespace-only refresh token, leaves the
// store empty: the earlier value is cleared, not kept.
TEST_F(SessionServiceTest, WhatIsRememberedAfterSignIn) {
    struct Case {
        bool remember;
        const char* refreshToken;
        std::optional<std::string> stored;
    } cases[] = {
        {true, "ref-2", "ref-2"},
        {false, "ref-2", std::nullopt},
        {true, "", std::nullopt},
        {true, "   ", std::nullopt},
    };
    // The keys reply is scripted once for all cases. The token reply is scripted again in each
    // iteration.
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.refreshToken) + (c.remember ? " remembered" : " not"));
        store->Put("earlier");
        std::string body = R"({"AccessToken":"acc","RefreshToken":")" +
                           std::string(c.refreshToken) + R"(","ExpiresAtUtc":")" + IsoIn(1h) +
                           R"("})";
        stub.On("POST", "/v1/auth/token", {200, body});
        service.Login("ana", "pw", c.remember);
        EXPECT_EQ(store->Stored(), c.stored);
    }
}

// Any non-2xx answer gives the prefix plus the body unchanged, even when the body is empty. A 200
// with a missing, empty or blank access token, or a body of null, gives the invalid-token message.
// An empty body or HTML gives a JSON error. No case fetches keys or touches the store, even with
// remember set.
TEST_F(SessionServiceTest, FailedSignInReportsTheExactMessageAndTouchesNothing) {
    struct Case {
        Reply reply;
        ErrorKind kind;
        const char* message;  // nullptr: the JSON library's own message
    } cases[] = {
        {{400, ""}, ErrorKind::InvalidState, "No se pudo iniciar sesión: "},
        {{401, R"({"error":"invalid_grant"})"},
         ErrorKind::InvalidState,
         R"(No se pudo iniciar sesión: {"error":"invalid_grant"})"},
        {{500, "caído", "text/plain; charset=utf-8"},
         ErrorKind::InvalidState,
         "No se pudo iniciar sesión: caído"},
        {{200, R"({"AccessToken":""})"},
         ErrorKind::InvalidState,
         "No se recibió un token válido desde el API."},
        {{200, R"({"accessToken":" \t"})"},
         ErrorKind::InvalidState,
         "No se recibió un token válido desde el API."},
        {{200, R"({"RefreshToken":"r"})"},
         ErrorKind::InvalidState,
         "No se recibió un token válido desde el API."},
        {{200, "null"}, ErrorKind::InvalidState, "No se recibió un token válido desde el API."},
        {{200, ""}, ErrorKind::Json, nullptr},
        {{200, "<html>"}, ErrorKind::Json, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
        stub.On("POST", "/v1/auth/token", c.reply);
        const Failure failure = FailureOf([&] { (void)service.Login("ana", "pw", true); });
        EXPECT_TRUE(failure.failed);
        EXPECT_EQ(ErrorKindName(failure.kind), ErrorKindName(c.kind)) << failure.message;
        if (c.message) {
            EXPECT_EQ(failure.message, c.message);
        }
        // Checked after every case: no failure leaves a token behind.
        EXPECT_FALSE(service.CurrentToken());
    }
    // After all nine cases: none reached the keys request, saved a token or cleared the store.
    EXPECT_TRUE(stub.RequestsTo("/v1/auth/keys").empty());
    EXPECT_EQ(store->Saves(), 0);
    EXPECT_EQ(store->Clears(), 0);
}

// An empty keys answer is not an error. The sign-in succeeds, the earlier keys are dropped, and
// the refresh token is remembered.
TEST_F(SessionServiceTest, UserKeysAnsweredEmptyLeaveNoKeysButASession) {
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc", "ref")});
    stub.On("GET", "/v1/auth/keys", {200, ""});
    service.SetCurrentUserKeys(std::make_shared<UserKeys>());
    EXPECT_EQ(service.Login("ana", "pw", true).AccessToken, "acc");
    EXPECT_FALSE(service.CurrentUserKeys());
    EXPECT_EQ(store->Stored(), std::optional<std::string>("ref"));
}

// Unlike an empty answer, a 503 for the keys fails the sign-in with the keys message. The new
// token stays current, the very same earlier keys object is kept, and the store is neither saved
// nor cleared.
TEST_F(SessionServiceTest, UserKeysFailureKeepsTheNewTokenAndTheOldKeysAndRemembersNothing) {
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc", "ref")});
    stub.On("GET", "/v1/auth/keys", {503, "mantenimiento"});
    auto earlierKeys = std::make_shared<UserKeys>();
    earlierKeys->PublicKey = "earlier";
    service.SetCurrentUserKeys(earlierKeys);
    store->Put("earlier-ref");

    ExpectFailure(FailureOf([&] { (void)service.Login("ana", "pw", true); }), ErrorKind::InvalidState,
                  "No se pudieron obtener las claves del usuario. mantenimiento");
    ASSERT_TRUE(service.CurrentToken());
    EXPECT_EQ(service.CurrentToken()->AccessToken, "acc");
    EXPECT_EQ(service.CurrentUserKeys(), earlierKeys);
    EXPECT_EQ(store->Stored(), std::optional<std::string>("earlier-ref"));
    EXPECT_EQ(store->Saves() + store->Clears(), 0);
}

// The boundary sits at 60 s. A token that expires exactly 60 s ahead is invalid; one that expires
// 61 s ahead is valid. The extra second covers the time between making the token and checking it.
// Before any token is set, the answer is false.
TEST_F(SessionServiceTest, TokenIsValidOnlyMoreThanOneMinuteBeforeExpiry) {
    EXPECT_FALSE(service.HasValidToken());
    struct Case {
        const char* accessToken;
        std::chrono::seconds fromNow;
        bool valid;
    } cases[] = {
        {"acc", 60s, false}, {"acc", 61s, true}, {"acc", -1h, false},
        {"", 1h, false},     {" ", 1h, true},  // only emptiness is tested
    };
    for (const auto& c : cases) {
        service.SetCurrentToken(MakeToken(c.accessToken, c.fromNow));
        EXPECT_EQ(service.HasValidToken(), c.valid)
            << "'" << c.accessToken << "' in " << c.fromNow.count() << " s";
    }
}

// A single space counts as a valid token (see the previous test), but it sends no Authorization
// header.
TEST_F(SessionServiceTest, BlankAccessTokenSendsNoAuthorizationHeader) {
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    service.SetCurrentToken(MakeToken(" ", 1h));
    EXPECT_TRUE(service.EnsureValidToken());
    const auto keys = stub.RequestsTo("/v1/auth/keys");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(keys[0].hasAuthorization);
}

// The first call loads the missing keys. The second finds them present and sends nothing, which
// gives one request in total.
TEST_F(SessionServiceTest, EnsureValidTokenLoadsMissingKeysOnceAndOtherwiseSendsNothing) {
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    service.SetCurrentToken(MakeToken("acc", 1h));
    EXPECT_TRUE(service.EnsureValidToken());
    EXPECT_TRUE(service.CurrentUserKeys());
    EXPECT_TRUE(service.EnsureValidToken());
    EXPECT_EQ(stub.Requests().size(), 1u);

    // An empty answer stores no keys and does not change the answer.
    stub.On("GET", "/v1/auth/keys", {200, " "});
    service.SetCurrentUserKeys(nullptr);
    EXPECT_TRUE(service.EnsureValidToken());
    EXPECT_FALSE(service.CurrentUserKeys());
}

// An expired token with nothing remembered is left in place rather than cleared. No request is
// sent. A failed refresh, by contrast, clears the token.
TEST_F(SessionServiceTest, ExpiredTokenWithoutSavedSessionStaysAndNothingIsSent) {
    const auto expired = MakeToken("old", -5min);
    service.SetCurrentToken(expired);
    EXPECT_FALSE(service.EnsureValidToken());
    EXPECT_EQ(service.CurrentToken(), expired);
    EXPECT_TRUE(stub.Requests().empty());
    EXPECT_FALSE(service.TryRefreshWithSavedSession());
    EXPECT_EQ(service.CurrentToken(), expired);
}

// A token that expired one minute ago makes EnsureValidToken post the remembered token to refresh,
// unauthenticated and as JSON. It then loads keys with the new token and saves the rotated refresh
// token.
TEST_F(SessionServiceTest, RefreshUsesTheSavedTokenAndStoresTheRotatedOne) {
    store->Put("ref-old");
    stub.On("POST", "/v1/auth/refresh", {200, TokenJson("acc-new", "ref-new")});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    service.SetCurrentToken(MakeToken("acc-old", -1min));

    EXPECT_TRUE(service.EnsureValidToken());
    EXPECT_EQ(service.CurrentToken()->AccessToken, "acc-new");
    EXPECT_TRUE(service.CurrentUserKeys());
    EXPECT_EQ(store->Stored(), std::optional<std::string>("ref-new"));
    const auto refresh = stub.RequestsTo("/v1/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].body, R"({"RefreshToken":"ref-old"})");
    EXPECT_EQ(refresh[0].contentType, "application/json");
    EXPECT_FALSE(refresh[0].hasAuthorization);
    EXPECT_EQ(stub.RequestsTo("/v1/auth/keys").at(0).authorization, "Bearer acc-new");

    // An answer without a refresh token forgets the remembered one.
    stub.On("POST", "/v1/auth/refresh", {200, TokenJson("acc-3", "")});
    EXPECT_TRUE(service.TryRefreshWithSavedSession());
    EXPECT_EQ(store->Stored(), std::nullopt);
}

// Four ways refresh can fail: rejected, no access token, malformed JSON, or keys answering 500
// after a good refresh. Each clears the token and keys but keeps "ref-saved". Even in the keys
// case, "ref-new" is not saved.
TEST_F(SessionServiceTest, FailedRefreshSignsOutAndKeepsTheSavedToken) {
    struct Case {
        const char* what;
        Reply refresh;
        Reply keys;
    } cases[] = {
        {"rejected", {401, R"({"error":"invalid_grant"})"}, {200, kUserKeysJson}},
        {"no access token", {200, R"({"RefreshToken":"x"})"}, {200, kUserKeysJson}},
        {"not JSON", {200, "{"}, {200, kUserKeysJson}},
        {"keys unavailable", {200, TokenJson("acc", "ref-new")}, {500, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->Put("ref-saved");
        service.SetCurrentToken(MakeToken("acc-old", -1min));
        service.SetCurrentUserKeys(std::make_shared<UserKeys>());
        stub.On("POST", "/v1/auth/refresh", c.refresh);
        stub.On("GET", "/v1/auth/keys", c.keys);
        EXPECT_FALSE(service.TryRefreshWithSavedSession());
        EXPECT_FALSE(service.CurrentToken());
        EXPECT_FALSE(service.CurrentUserKeys());
        EXPECT_EQ(store->Stored(), std::optional<std::string>("ref-saved"));
    }
}

// Zero, one and three trailing slashes all give the same paths. Each login makes a token request
// and then a keys request, so there are six requests, alternating between the two.
TEST_F(SessionServiceTest, TrailingSlashesOfTheBaseAddressDoNotChangeAddresses) {
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc", "")});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    for (const std::string suffix : {"", "/", "///"}) {
        service.SetApiBaseUrl(stub.BaseUrl() + suffix);
        service.Login("ana", "pw", false);
    }
    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, i % 2 == 0 ? "/v1/auth/token" : "/v1/auth/keys");
    }
}

// Each address is checked before anything is sent. Empty, host-only and relative addresses are
// InvalidState. The ftp and file schemes are NotSupported, and the message names the scheme. The
// stub's request log stays empty.
TEST_F(SessionServiceTest, AddressesThatAreNotAbsoluteHttpAreRefusedBeforeSending) {
    struct Case {
        std::string base;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"", ErrorKind::InvalidState, kNotAbsolute},
        {"api.example.com", ErrorKind::InvalidState, kNotAbsolute},
        {"/relative/", ErrorKind::InvalidState, kNotAbsolute},
        {"ftp://127.0.0.1/", ErrorKind::NotSupported, "The 'ftp' scheme is not supported."},
        {"file:///etc", ErrorKind::NotSupported, "The 'file' scheme is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        service.SetApiBaseUrl(c.base);
        ExpectFailure(FailureOf([&] { (void)service.Login("ana", "pw", true); }), c.kind, c.message);
    }
    EXPECT_TRUE(stub.Requests().empty());
}

// Destroying the StubServer leaves a port that nobody listens on. Connecting to it fails and
// reaches the caller as HttpTransport.
TEST_F(SessionServiceTest, TransportFailuresAndTimeOutReachTheCallerUntranslated) {
    // A port nobody listens on: bind one, then let it go.
    std::string closedBase;
    {
        StubServer gone;
        closedBase = gone.BaseUrl();
    }
    service.SetApiBaseUrl(closedBase);
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)service.Login("ana", "pw", true); }).kind),
              ErrorKindName(ErrorKind::HttpTransport));

    ZentrikaApiSessionOptions impatient;
    // 200 ms is far below the reply's 1500 ms delay, so the request times out first. No token is
    // set.
    impatient.http.timeout = 200ms;
    ZentrikaApiSessionService quick(stub.BaseUrl(), store, impatient);
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc", ""), "application/json", 1500ms});
    // A time-out, not the late answer: the request did not wait for the service.
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)quick.Login("ana", "pw", true); }).kind),
              ErrorKindName(ErrorKind::Timeout));
    EXPECT_FALSE(quick.CurrentToken());
}

TEST_F(SessionServiceTest, DefaultRequestTimeOutIsOneHundredSeconds) {
    EXPECT_EQ(ZentrikaApiSessionOptions{}.http.timeout, std::chrono::seconds(100));
}

// HttpClient used directly. A UTF-8 byte order mark is dropped. A one-byte body in the quoted
// iso-8859-1 charset comes back as its two-byte UTF-8 form. An unknown charset is an HttpTransport
// error.
TEST(HttpClientTest, BodiesAreTextInTheirCharsetAndStatusesCanBeEnforced) {
    StubServer stub;
    stub.On("GET", "/bom", {200, "\xEF\xBB\xBF{}", "application/json"});
    stub.On("GET", "/latin1", {200, "\xF1", "text/plain; charset=\"iso-8859-1\""});
    stub.On("GET", "/unknown", {200, "x", "text/plain; charset=no-such-charset"});
    HttpClient client;
    EXPECT_EQ(client.Get(stub.BaseUrl() + "/bom").Body, "{}");
    EXPECT_EQ(client.Get(stub.BaseUrl() + "/latin1").Body, "\xC3\xB1");
    EXPECT_EQ(ErrorKindName(FailureOf([&] { client.Get(stub.BaseUrl() + "/unknown"); }).kind),
              ErrorKindName(ErrorKind::HttpTransport));

    // An unscripted path gets 404 with the body "not scripted". Get itself does not throw on 404;
    // EnsureSuccessStatusCode does, as HttpTransport.
    const HttpResponse missing = client.Get(stub.BaseUrl() + "/missing");
    EXPECT_EQ(missing.StatusCode, 404);
    EXPECT_EQ(missing.Body, "not scripted");
    ExpectFailure(FailureOf([&] { missing.EnsureSuccessStatusCode(); }), ErrorKind::HttpTransport,
                  "Response status code does not indicate success: 404.");
    EXPECT_NO_THROW(client.Get(stub.BaseUrl() + "/bom").EnsureSuccessStatusCode());
}

}  // namespace
}  // namespace zentrika::agent::test
