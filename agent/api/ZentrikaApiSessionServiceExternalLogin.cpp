// Sign-in through a company's OpenID Connect identity provider: the session service's part
// (provider settings from the API, the exchange of the provider's ID token for the service's
// token, and the session). The browser flow itself is ExternalIdentityProviderClient.

#include "agent/api/ExternalIdentityProviderClient.h"
#include "agent/api/TextChecks.h"
#include "platform/UriEscape.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "platform/AsciiText.h"
#include "platform/Error.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

namespace {

// Prefixes of the errors thrown below. The failing answer's body is appended right after the
// prefix, so each ends in ": " except the one for a parsed but unusable configuration, which
// carries no body.
constexpr const char* kConfigurationFailed = "No se pudo obtener la configuración externa: ";
constexpr const char* kConfigurationInvalid = "La configuración OIDC de la compañía no es válida.";
constexpr const char* kExchangeFailed = "No se pudo canjear el token externo: ";

}  // namespace

// Runs synchronously on the calling thread in four steps: provider settings from the API, ID token
// from the browser flow, exchange for the service's token, then the session. One plain client is
// used, since no bearer token is needed. The base address is read once, so every request and
// SetCurrentSession use the same address even if SetApiBaseUrl runs meanwhile. A throw from any
// step before SetCurrentSession leaves the session as it was.
TokenResponse ZentrikaApiSessionService::LoginWithExternalProvider(
    std::optional<std::string> loginHint, std::optional<std::string> companyId, bool remember) {
    HttpClient client = CreatePlainHttpClient();
    const std::string baseAddress = ApiBaseUrl();
    const ExternalProviderConfigurationResponse configuration =
        GetExternalProviderConfiguration(client, baseAddress, companyId);
    const SecretString idToken = AcquireIdTokenWithAuthCodePkce(configuration, loginHint);
    const AuthTokenResponse token = ExchangeExternalToken(client, baseAddress, companyId, idToken);
    // Nothing of the session changes before this point.
    SetCurrentSession(baseAddress, token, remember);
    // Returns a copy of the token SetCurrentSession just published, read back through CurrentToken
    // rather than built from `token`.
    return TokenResponse(*CurrentToken());
}

ExternalProviderConfigurationResponse ZentrikaApiSessionService::GetExternalProviderConfiguration(
    HttpClient& client, const std::string& baseAddress,
    const std::optional<std::string>& companyId) {
    // A missing company id fails here, before anything is sent.
    if (!companyId) throw Error::MissingArgument("companyId");
    // The company id is URI-escaped because it goes into the query string. The base address passes
    // through WithoutTrailingSlashes before the path is appended.
    const HttpResponse response =
        client.Get(std::string(WithoutTrailingSlashes(baseAddress)) +
                   "/v1/auth/token/external/config?companyId=" + EscapeDataString(*companyId));
    if (!response.IsSuccessStatusCode()) {
        throw Error::HttpStatus(kConfigurationFailed + response.Body, response.StatusCode);
    }
    const std::optional<ExternalProviderConfigurationResponse> configuration =
        GetJsonTypeInfo<ExternalProviderConfigurationResponse>().Parse(
            response.Body, response.BodyJsonLimits);
    // A body that does not parse, or parses to JSON null, gives no value and takes the same error
    // as a blank Authority or ClientId. Both fields are required before the browser flow starts.
    if (!configuration || IsBlank(configuration->Authority) || IsBlank(configuration->ClientId)) {
        throw Error::InvalidState(kConfigurationInvalid);
    }
    return *configuration;
}

SecretString ZentrikaApiSessionService::AcquireIdTokenWithAuthCodePkce(
    const ExternalProviderConfigurationResponse& configuration,
    const std::optional<std::string>& loginHint) const {
    // A provider client is built for each sign-in from the service's HTTP and external-login
    // options. This member is const and touches no session state.
    const ExternalIdentityProviderClient provider(Options().http, Options().externalLogin);
    return provider.AcquireIdTokenWithAuthCodePkce(configuration, loginHint);
}

AuthTokenResponse ZentrikaApiSessionService::ExchangeExternalToken(
    HttpClient& client, const std::string& baseAddress, const std::optional<std::string>& companyId,
    const SecretString& idToken) {
    // On the path through LoginWithExternalProvider the company id is always set, because
    // GetExternalProviderConfiguration has already refused an absent one.
    ExternalTokenExchangeRequest request;
    request.CompanyId = companyId;
    request.IdToken = idToken;
    // PostForToken throws HttpStatus with kExchangeFailed followed by the body on a non-success
    // status. It throws InvalidState when the answer has no non-blank access token.
    return PostForToken(
        client, std::string(WithoutTrailingSlashes(baseAddress)) + "/v1/auth/token/external",
        request, kExchangeFailed);
}

}  // namespace zentrika::agent
