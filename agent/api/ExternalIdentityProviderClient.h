#pragma once

// The agent's side of a company's OpenID Connect identity provider: a public client of the
// authorization code flow with PKCE (S256) and a loopback redirect. It reads the provider's
// discovery document, listens for the redirect, opens the sign-in page in the user's browser,
// checks the redirect and exchanges the code for an ID token. The ID token is not judged here:
// the certificate service does that when the agent trades it for its own token.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/ApiModels.h"
#include "agent/api/HttpClient.h"

namespace zentrika::agent {

struct ExternalLoginOptions {
    // Port of the loopback redirect listener; it is part of the redirect address the company
    // registers with its identity provider.
    int callbackPort = 8400;
    // How long an attempt waits for the browser's redirect.
    std::chrono::milliseconds redirectTimeout = std::chrono::minutes(2);

    // The one redirect address text, used for the listener, in the authorization request and
    // in the code exchange: "http://localhost:<port>/callback/".
    std::string RedirectAddress() const;
};

class ExternalIdentityProviderClient {
public:
    static constexpr const char* kCallbackPath = "/callback/";
    static constexpr const char* kDiscoveryPath = "/.well-known/openid-configuration";

    ExternalIdentityProviderClient(HttpClientOptions http, ExternalLoginOptions options);

    // Runs the whole browser sign-in and returns the provider's ID token as received (a
    // credential: the caller wipes it). Every failure is an error; the listener is closed on
    // every path before this returns.
    SecretString AcquireIdTokenWithAuthCodePkce(
        const ExternalProviderConfigurationResponse& configuration,
        const std::optional<std::string>& loginHint) const;

    // The authorization address: the endpoint as given, "?", then client_id, response_type,
    // redirect_uri, scope (the default scope when blank), code_challenge,
    // code_challenge_method, state, nonce and login_hint, each name and value escaped as a URI
    // data string. An absent login hint is a missing-argument error.
    static std::string BuildAuthorizationUrl(const std::string& authorizationEndpoint,
                                             const std::string& clientId, const std::string& scope,
                                             const std::string& redirectAddress,
                                             const std::string& codeChallenge,
                                             const std::string& state, const std::string& nonce,
                                             const std::optional<std::string>& loginHint);

    // POSTs the form grant_type, client_id, code, redirect_uri, code_verifier to the token
    // endpoint, without client secret or Authorization header (public client).
    static OidcTokenDocument ExchangeAuthorizationCode(HttpClient& client,
                                                       const std::string& tokenEndpoint,
                                                       const std::string& clientId,
                                                       const std::string& redirectAddress,
                                                       const std::string& code,
                                                       std::string_view codeVerifier);

    // GET <authority without trailing "/">/.well-known/openid-configuration; both endpoints
    // must be present.
    static OpenIdConfigurationDocument ReadDiscoveryDocument(HttpClient& client,
                                                             const std::string& authority);

private:
    HttpClientOptions http_;
    ExternalLoginOptions options_;
};

}  // namespace zentrika::agent
