// The authorization address sent to the identity provider, and the page shown in the browser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/api/BrowserResultPage.h"
#include "agent/api/ExternalIdentityProviderClient.h"
#include "platform/Error.h"

namespace zentrika::agent::test {
namespace {

using Client = ExternalIdentityProviderClient;

// The challenge, state and nonce hold only unreserved characters, so escaping leaves them as given
// and the expected addresses show them unchanged.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kState = "0123456789abcdef0123456789abcdef";
constexpr const char* kNonce = "fedcba9876543210fedcba9876543210";

// Parameters come in one fixed order, client_id first and login_hint last. A blank scope becomes
// openid profile email with each space escaped as %20, not '+'. The redirect address has its ':'
// and '/' escaped. An empty login hint still yields login_hint= with no value.
TEST(AuthorizationUrlTest, EmptyScopeFallsBackToTheDefaultInTheFixedOrder) {
    const std::string url = Client::BuildAuthorizationUrl(
        "https://idp.example/authorize", "zentrika-desktop", "", "http://localhost:8400/callback/",
        kChallenge, kState, kNonce, std::string());
    EXPECT_EQ(url,
              "https://idp.example/authorize?client_id=zentrika-desktop&response_type=code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8400%2Fcallback%2F"
              "&scope=openid%20profile%20email"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256"
              "&state=0123456789abcdef0123456789abcdef"
              "&nonce=fedcba9876543210fedcba9876543210"
              "&login_hint=");
}

// Each case checks three pieces: the prefix up to the first parameter, the scope parameter
// anywhere, and the login hint as the final parameter. In the second case the space, '&' and '='
// of the client id become %20, %26 and %3D, so the value cannot add a parameter of its own.
TEST(AuthorizationUrlTest, EscapesEveryValueAsDataAndKeepsTheEndpointAsGiven) {
    struct Case {
        std::string endpoint;
        std::string clientId;
        std::string scope;
        std::string loginHint;
        std::string expectedStart;
        std::string expectedScope;
        std::string expectedHint;
    };
    const std::vector<Case> cases = {
        // White-space scope counts as blank.
        {"https://idp/a", "c", " \t", "ana", "https://idp/a?client_id=c&",
         "&scope=openid%20profile%20email&", "&login_hint=ana"},
        // Reserved and non-ASCII characters of every value are percent-encoded (UTF-8).
        {"https://idp/a", "my app&x=1", "openid email+x", "ana.garcía@acme.example",
         "https://idp/a?client_id=my%20app%26x%3D1&", "&scope=openid%20email%2Bx&",
         "&login_hint=ana.garc%C3%ADa%40acme.example"},
        // An endpoint that holds a query gets a second "?", not merged.
        {"https://idp/a?tenant=1", "c", "openid", "~-._", "https://idp/a?tenant=1?client_id=c&",
         "&scope=openid&", "&login_hint=~-._"},
    };
    for (const Case& c : cases) {
        const std::string url = Client::BuildAuthorizationUrl(
            c.endpoint, c.clientId, c.scope, "http://localhost:8400/callback/", kChallenge, kState,
            kNonce, c.loginHint);
        // rfind anchored at position 0 can only match a prefix, so this is a starts-with check.
        EXPECT_EQ(url.rfind(c.expectedStart, 0), 0u) << url;
        EXPECT_NE(url.find(c.expectedScope), std::string::npos) << url;
        // ends_with works here because login_hint is always the last parameter.
        EXPECT_TRUE(url.ends_with(c.expectedHint)) << url;
    }
}

// An empty hint is accepted, as the first test shows, but no hint at all throws a MissingArgument
// error naming loginHint. FAIL is reached only if the call returns.
TEST(AuthorizationUrlTest, AbsentLoginHintIsAnArgumentError) {
    try {
        Client::BuildAuthorizationUrl("https://idp/a", "c", "", "http://localhost:8400/callback/",
                                      kChallenge, kState, kNonce, std::nullopt);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::MissingArgument);
        EXPECT_EQ(e.argumentName(), "loginHint");
    }
}

TEST(RedirectAddressTest, IsOneTextBuiltFromThePort) {
    EXPECT_EQ(ExternalLoginOptions{}.RedirectAddress(), "http://localhost:8400/callback/");
    ExternalLoginOptions options;
    options.callbackPort = 18400;
    EXPECT_EQ(options.RedirectAddress(), "http://localhost:18400/callback/");
    EXPECT_EQ(ExternalLoginOptions{}.redirectTimeout, std::chrono::minutes(2));
}

// Characters from U+00A0 to U+00FF become decimal references, such as ó (U+00F3) as &#243;. Markup
// characters get named entities or &#39;, and anything above U+00FF is left as its UTF-8 bytes.
TEST(HtmlEncodeTest, EncodesMarkupAndLatinLettersOnly) {
    EXPECT_EQ(HtmlEncode("No se pudo completar el inicio de sesión."),
              "No se pudo completar el inicio de sesi&#243;n.");
    EXPECT_EQ(HtmlEncode("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // U+00A0 and U+00FF are the ends of the referenced range; U+20AC passes as UTF-8.
    EXPECT_EQ(HtmlEncode("\xC2\xA0\xC3\xBF\xE2\x82\xAC"), "&#160;&#255;\xE2\x82\xAC");
}

}  // namespace
}  // namespace zentrika::agent::test
