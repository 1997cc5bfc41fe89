/*
 * Runs one browser sign-in against an OpenID Connect provider and returns its ID token. One
 * HttpClient first reads the provider's discovery document, which supplies both endpoints used
 * later. A loopback listener then waits while the browser visits the authorization address. The
 * redirect is answered with a result page and checked for error, code and state. The same client
 * then posts the code with the PKCE verifier to the token endpoint. The redirect address, verifier
 * and state made at the start must reach the later steps unchanged, so they are kept in locals
 * across the whole flow.
 */
#include "agent/api/ExternalIdentityProviderClient.h"

#include <utility>
#include <vector>

#include "agent/api/BrowserLauncher.h"
#include "agent/api/BrowserResultPage.h"
#include "agent/api/LoopbackRedirectListener.h"
#include "agent/api/OidcPkce.h"
#include "agent/api/TextChecks.h"
#include "platform/UriEscape.h"
#include "agent/api/ZentrikaApiSessionJsonContext.h"
#include "platform/AsciiText.h"
#include "platform/Error.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

namespace {

// The two page texts go to the browser; the rest become error messages, and the provider's or
// token endpoint's own text is appended to some of them.
constexpr const char* kMetadataUnresolved = "No se pudo resolver metadata OpenID Connect.";
constexpr const char* kRedirectTimedOut =
    "Se agotó el tiempo esperando respuesta del proveedor de identidad.";
constexpr const char* kPageCompleted = "Inicio de sesión completado. Puede cerrar esta ventana.";
constexpr const char* kPageFailed =
    "No se pudo completar el inicio de sesión. Puede cerrar esta ventana.";
constexpr const char* kProviderError = "Error devuelto por el proveedor de identidad: ";
constexpr const char* kInvalidRedirect = "La respuesta de autenticación no es válida.";
constexpr const char* kCodeExchangeFailed = "No se pudo obtener token del proveedor externo: ";
constexpr const char* kNoIdToken = "El proveedor de identidad no devolvió un id_token.";

// Gives standard phrases only for the statuses listed; any other status gives an empty text, so
// the discovery error shows just the number, e.g. 418 gives "...success: 418." while 404 gives
// "...success: 404 (Not Found).".
std::string ReasonPhrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

// A value of an application/x-www-form-urlencoded body: escaped as a URI data string, with
// spaces written as "+".
std::string EscapeFormValue(std::string_view value) {
    // The escaped copy may hold the authorization code or the verifier, which is why it is wiped
    // before returning.
    std::string escaped = EscapeDataString(value);
    std::string result;
    result.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // Each "%20" becomes "+": the branch skips two characters and the loop's ++i skips the
        // third, so "a b" becomes "a%20b" and then "a+b".
        if (escaped.compare(i, 3, "%20") == 0) {
            result += '+';
            i += 2;
        } else {
            result += escaped[i];
        }
    }
    WipeString(escaped);
    return result;
}

}  // namespace

std::string ExternalLoginOptions::RedirectAddress() const {
    return "http://localhost:" + std::to_string(callbackPort) +
           ExternalIdentityProviderClient::kCallbackPath;
}

ExternalIdentityProviderClient::ExternalIdentityProviderClient(HttpClientOptions http,
                                                               ExternalLoginOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

SecretString ExternalIdentityProviderClient::AcquireIdTokenWithAuthCodePkce(
    const ExternalProviderConfigurationResponse& configuration,
    const std::optional<std::string>& loginHint) const {
    // The discovery GET and the token POST share this client, so a stop on http_.stop cancels
    // either of them.
    HttpClient client(http_);
    const OpenIdConfigurationDocument metadata =
        ReadDiscoveryDocument(client, configuration.Authority);

    // Only the challenge derived from the verifier leaves in the browser address; the verifier
    // itself is sent only in the token request.
    const SecretString codeVerifier = CreateCodeVerifier();
    const std::string codeChallenge = CreateCodeChallenge(codeVerifier);
    // State and nonce travel in the browser's address: random, but not secrets.
    const std::string state = CreateRandomGuidText();
    const std::string nonce = CreateRandomGuidText();
    const std::string redirectAddress = options_.RedirectAddress();

    // Declared after the client: closed first on every path.
    LoopbackRedirectListener listener(options_.callbackPort, kCallbackPath);
    // Listening starts before the browser is opened, so a redirect that comes back quickly finds
    // the port already open.
    listener.Start();
    const std::string authorizationUrl = BuildAuthorizationUrl(
        metadata.AuthorizationEndpoint, configuration.ClientId, configuration.Scope,
        redirectAddress, codeChallenge, state, nonce, loginHint);
    BrowserLauncher::Open(authorizationUrl, listener.AbandonHandle());

    // A stop ends the wait at once (the handle is safe to call at any time).
    const std::stop_callback stopWaiting(http_.stop, [abandon = listener.AbandonHandle()] {
        abandon(std::make_exception_ptr(Error::Cancelled()));
    });
    const std::shared_ptr<RedirectRequest> redirect =
        listener.WaitForRedirect(std::chrono::steady_clock::now() + options_.redirectTimeout);
    // A null redirect means the deadline passed without one.
    if (!redirect) throw Error::Timeout(kRedirectTimedOut);

    // The page goes out before the checks: a wrong state still shows the completed message.
    WriteBrowserResult(redirect->Response, IsBlank(redirect->Code) ? kPageFailed : kPageCompleted);
    if (!IsBlank(redirect->Error)) throw Error::InvalidState(kProviderError + *redirect->Error);
    // A redirect whose state differs from the one made for this attempt is refused, even when it
    // carries a code.
    if (IsBlank(redirect->Code) || redirect->State != state) {
        throw Error::InvalidState(kInvalidRedirect);
    }

    OidcTokenDocument token =
        ExchangeAuthorizationCode(client, metadata.TokenEndpoint, configuration.ClientId,
                                  redirectAddress, *redirect->Code, codeVerifier);
    // When the token response could not be parsed, the empty document returned by the exchange
    // lands here as a missing id_token.
    if (IsBlank(token.IdToken)) throw Error::InvalidState(kNoIdToken);
    return std::move(token.IdToken);
}

std::string ExternalIdentityProviderClient::BuildAuthorizationUrl(
    const std::string& authorizationEndpoint, const std::string& clientId, const std::string& scope,
    const std::string& redirectAddress, const std::string& codeChallenge, const std::string& state,
    const std::string& nonce, const std::optional<std::string>& loginHint) {
    // The hint is checked before any part of the address is built.
    if (!loginHint) throw Error::MissingArgument("loginHint");
    // Names and values are escaped as URI data strings, so a space in scope becomes "%20" here,
    // unlike "+" in the token form.
    const std::pair<std::string_view, std::string_view> parameters[] = {
        {"client_id", clientId},
        {"response_type", "code"},
        {"redirect_uri", redirectAddress},
        {"scope", IsBlank(scope) ? std::string_view(kDefaultOpenIdScope) : scope},
        {"code_challenge", codeChallenge},
        {"code_challenge_method", "S256"},
        {"state", state},
        {"nonce", nonce},
        {"login_hint", *loginHint},
    };
    std::string address = authorizationEndpoint + "?";
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (!first) address += '&';
        first = false;
        address += EscapeDataString(name);
        address += '=';
        address += EscapeDataString(value);
    }
    return address;
}

OidcTokenDocument ExternalIdentityProviderClient::ExchangeAuthorizationCode(
    HttpClient& client, const std::string& tokenEndpoint, const std::string& clientId,
    const std::string& redirectAddress, const std::string& code, std::string_view codeVerifier) {
    // Every piece that carries the code or the verifier is wiped when it is freed.
    SecretString form;
    // The first flag leaves out the leading "&", giving
    // "grant_type=authorization_code&client_id=...&code_verifier=...".
    auto append = [&form](std::string_view name, std::string_view value, bool first = false) {
        if (!first) form += '&';
        form += name;
        form += '=';
        std::string escaped = EscapeFormValue(value);
        form += escaped;
        WipeString(escaped);
    };
    append("grant_type", "authorization_code", true);
    append("client_id", clientId);
    append("code", code);
    append("redirect_uri", redirectAddress);
    append("code_verifier", codeVerifier);

    const HttpResponse response =
        client.Post(tokenEndpoint, form, "application/x-www-form-urlencoded");
    if (!response.IsSuccessStatusCode()) {
        // The endpoint's own body, often an OAuth error object, is appended to the message.
        throw Error::InvalidState(kCodeExchangeFailed + response.Body);
    }
    std::optional<OidcTokenDocument> document =
        ZentrikaApiSessionJsonContext::Parse<OidcTokenDocument>(response.Body,
                                                                response.BodyJsonLimits);
    // An unparsable body is not an error here; the caller reports it as a missing id_token.
    if (!document) return OidcTokenDocument{};
    return std::move(*document);
}

OpenIdConfigurationDocument ExternalIdentityProviderClient::ReadDiscoveryDocument(
    HttpClient& client, const std::string& authority) {
    // Trailing slashes are removed before the path is added, so an authority "A//" requests
    // "A/.well-known/openid-configuration" rather than a doubled slash.
    const HttpResponse response = client.Get(std::string(WithoutTrailingSlashes(authority)) + kDiscoveryPath);
    if (!response.IsSuccessStatusCode()) {
        // Not a message of the program's: the same failure as any unreachable address.
        const std::string reason = ReasonPhrase(response.StatusCode);
        throw Error(ErrorKind::HttpTransport, "Response status code does not indicate success: " +
                                                  std::to_string(response.StatusCode) +
                                                  (reason.empty() ? "" : " (" + reason + ")") +
                                                  ".");
    }
    const std::optional<OpenIdConfigurationDocument> document =
        ZentrikaApiSessionJsonContext::Parse<OpenIdConfigurationDocument>(
            response.Body, response.BodyJsonLimits);
    // Only the two endpoints are required; any other field may be absent.
    if (!document || IsBlank(document->AuthorizationEndpoint) || IsBlank(document->TokenEndpoint)) {
        throw Error::InvalidState(kMetadataUnresolved);
    }
    return *document;
}

}  // namespace zentrika::agent
