#pragma once

// The agent's one connection to the certificate service's HTTP API: the session (token and
// the user's key material), sign-in, renewal from the remembered refresh token, and the
// authenticated queries.
//
// Asynchronous operations: every ...Async member returns a QFuture whose work runs on a thread
// pool owned by this service, so the calling thread is never blocked. The UI awaits it from a
// QCoro coroutine (`co_await future`, which resumes on the UI thread); the pipe thread calls
// `future.result()` and blocks. A failure is stored in the future as the original exception:
// `result()` (and therefore `co_await`) rethrows the zentrika::Error itself, with its kind and
// message — never a QUnhandledException.
//
// State: CurrentToken, CurrentUserKeys and ApiBaseUrl are immutable values published whole
// through atomic shared pointers; a reader on any thread sees the old or the new value.

#include <QFuture>
#include <QThreadPool>
#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/api/ApiModels.h"
#include "agent/api/ExternalIdentityProviderClient.h"
#include "agent/api/HttpClient.h"
#include "agent/api/ICredentialStore.h"
#include "agent/api/PoolTask.h"
#include "agent/api/TextChecks.h"
#include "agent/api/ZentrikaApiSessionJsonContext.h"
#include "platform/Error.h"
#include "platform/SecretString.h"

namespace zentrika::agent {

// The JSON description of a type the configuration knows (reads and writes that type).
template <ApiJsonType T>
struct JsonTypeInfo {
    static std::optional<T> Parse(std::string_view json, const JsonLimits& limits = {}) {
        return ZentrikaApiSessionJsonContext::Parse<T>(json, limits);
    }
    static SecretString Write(const T& value) {
        return ZentrikaApiSessionJsonContext::Write(value);
    }
};

struct ZentrikaApiSessionOptions {
    HttpClientOptions http;  // per-request time-out (100 s by default), extra trusted authorities
    int maxThreads = 4;      // workers running asynchronous operations
    ExternalLoginOptions externalLogin;  // redirect listener port (8400), redirect wait (2 min)
};

class ZentrikaApiSessionService {
public:
    ZentrikaApiSessionService(std::string apiBaseUrl,
                              std::shared_ptr<ICredentialStore> credentialStore,
                              ZentrikaApiSessionOptions options = {});
    // Cancels the operations still running (Close) and waits for them to end, which takes
    // no longer than their local work: no network time-out is waited for.
    virtual ~ZentrikaApiSessionService();
    ZentrikaApiSessionService(const ZentrikaApiSessionService&) = delete;
    ZentrikaApiSessionService& operator=(const ZentrikaApiSessionService&) = delete;

    // Cancels every operation in flight (a transfer stops at once, a browser sign-in stops
    // waiting) and makes every later request fail as cancelled before anything is sent.
    // Idempotent; does not wait. The session state is left as it is.
    void Close();
    bool IsClosed() const { return cancellation_.IsCancellationRequested(); }

    // ---- State
    std::string ApiBaseUrl() const;
    void SetApiBaseUrl(std::string apiBaseUrl);
    // None when signed out.
    std::shared_ptr<const TokenResponse> CurrentToken() const;
    void SetCurrentToken(std::shared_ptr<const TokenResponse> token);
    // None until loaded (or when the API had none).
    std::shared_ptr<const UserKeys> CurrentUserKeys() const;
    void SetCurrentUserKeys(std::shared_ptr<const UserKeys> keys);
    // A token with a non-empty access token that expires more than one minute from now.
    bool HasValidToken() const;
    // Called (on a worker thread) when the service rejected the session's token with 401
    // and it could not be renewed: the session has been signed out. Replaces any earlier
    // handler; null removes it.
    void SetSessionEndedHandler(std::function<void()> handler);

    // ---- Session
    // Signs in with user name (or e-mail) and password; remembers the refresh token when
    // `remember` is set. Returns the new CurrentToken. The password is wiped once it is sent.
    QFuture<TokenResponse> LoginAsync(std::string userNameOrEmail, SecretString password,
                                      bool remember);
    // Signs in through the company's OpenID Connect identity provider in the user's browser,
    // trades its ID token for the service's token and sets the session exactly as LoginAsync
    // does. An absent login hint or company id is a missing-argument error. Returns the new
    // CurrentToken; on any failure the session is left as it was.
    QFuture<TokenResponse> LoginWithExternalProviderAsync(std::optional<std::string> loginHint,
                                                          std::optional<std::string> companyId,
                                                          bool remember);
    // Renews the session from the remembered refresh token. Answers false, and signs out when
    // a token was remembered, on any failure; never fails itself.
    QFuture<bool> TryRefreshWithSavedSessionAsync();
    // Makes sure there is a usable token (renewing it when needed) and loaded user keys.
    QFuture<bool> EnsureValidTokenAsync();

    // ---- Queries (each makes sure of the token first)
    // None, without any request, when there is no usable access token.
    QFuture<std::optional<UserInfoResponse>> GetCurrentUserInfoAsync();
    QFuture<std::vector<CompanyListItemDto>> GetCompaniesAsync();
    QFuture<std::vector<CertificateGroupDto>> GetCertificateGroupsAsync(std::string companyId);
    QFuture<std::vector<CompanyCertificateDto>> GetCompanyCertificatesAsync(
        std::string companyId, std::optional<std::string> certificateGroupId = std::nullopt);
    QFuture<std::vector<CompanyUserCertificateDto>> GetMyCertificatesAsync(std::string companyId);
    // The public part exactly as the API answers it (PEM text expected).
    QFuture<std::string> GetCertificatePublicPartAsync(
        std::shared_ptr<const BaseCertificateDto> certificate);
    QFuture<std::optional<CertificateKeyDto>> GetKeyAsync(
        std::shared_ptr<const BaseCertificateDto> certificate);
    QFuture<std::optional<CompanyKeysDto>> GetCompanyKeysAsync(std::string companyId);
    // The service's message, or "Solicitud enviada correctamente." when it gave none.
    QFuture<std::string> RequestMasterPasswordChangeAsync();

    // The certificate taken by value (copied for the operation).
    template <std::derived_from<BaseCertificateDto> C>
    QFuture<std::string> GetCertificatePublicPartAsync(const C& certificate) {
        return GetCertificatePublicPartAsync(std::make_shared<const C>(certificate));
    }
    template <std::derived_from<BaseCertificateDto> C>
    QFuture<std::optional<CertificateKeyDto>> GetKeyAsync(const C& certificate) {
        return GetKeyAsync(std::make_shared<const C>(certificate));
    }

    // Collection path of a certificate record, without a leading "/": user certificates
    // (a CompanyUserCertificateDto, or a loaded certificate of kind CompanyUser) live under
    // "v1/company-user-certificates", everything else (also no record) under
    // "v1/company-certificates".
    static std::string GetCertificateApiPath(const BaseCertificateDto* certificate);

protected:
    // ---- Internal steps. They run synchronously on the worker thread of the operation that
    // uses them (never on the caller's thread); the public ...Async members are the
    // asynchronous boundary.

    // POST /v1/auth/token with a plain client. Touches no state.
    static AuthTokenResponse RequestPasswordToken(HttpClient& client,
                                                  const std::string& baseAddress,
                                                  const std::string& userNameOrEmail,
                                                  const SecretString& password);
    // POST /v1/auth/refresh with a plain client. Touches no state.
    static AuthTokenResponse Refresh(HttpClient& client, const std::string& baseAddress,
                                     const SecretString& refreshToken);
    // GET /v1/auth/token/external/config?companyId=... with a plain client. Touches no state.
    static ExternalProviderConfigurationResponse GetExternalProviderConfiguration(
        HttpClient& client, const std::string& baseAddress,
        const std::optional<std::string>& companyId);
    // The browser sign-in at the provider (ExternalIdentityProviderClient): its ID token.
    SecretString AcquireIdTokenWithAuthCodePkce(
        const ExternalProviderConfigurationResponse& configuration,
        const std::optional<std::string>& loginHint) const;
    // POST /v1/auth/token/external with a plain client. Touches no state.
    static AuthTokenResponse ExchangeExternalToken(HttpClient& client,
                                                   const std::string& baseAddress,
                                                   const std::optional<std::string>& companyId,
                                                   const SecretString& idToken);
    // Publishes the token, loads the user keys, then remembers or forgets the refresh token.
    void SetCurrentSession(const std::string& baseAddress, const AuthTokenResponse& token,
                           bool remember);
    // GET /v1/auth/keys with the authenticated client; none for an empty answer.
    std::shared_ptr<const UserKeys> LoadUserKeys();
    // A client that sends "Authorization: Bearer <access token>" when the current token has a
    // non-blank access token, and no such header otherwise.
    HttpClient CreateAuthenticatedHttpClient() const;
    // A client without the header.
    HttpClient CreatePlainHttpClient() const;

    // Success: the body parsed as T, none for an empty/white-space body or JSON null.
    // Otherwise an invalid-state error "<errorPrefix> <body>".
    template <ApiJsonType T>
    static std::optional<T> DeserializeSuccessfulResponse(const HttpResponse& response,
                                                          std::string_view errorPrefix);
    // Types the configuration does not know are refused when compiling.
    template <ApiJsonType T>
    static constexpr JsonTypeInfo<T> GetJsonTypeInfo() {
        return {};
    }
    // The shared shape of sign-in, refresh and external exchange: POST a JSON body, fail with
    // "<failurePrefix><body>" on a non-success status, require a non-blank access token.
    template <ApiJsonType Request>
    static AuthTokenResponse PostForToken(HttpClient& client, const std::string& address,
                                          const Request& request, std::string_view failurePrefix);

    // ApiBaseUrl with every trailing "/" removed, followed by `pathAndQuery`.
    std::string BuildAddress(std::string_view pathAndQuery) const;

    // Blocking bodies of the public operations, for use inside other operations.
    bool TryRefreshWithSavedSessionBlocking();
    bool EnsureValidTokenBlocking();

    // The shared shape of the authenticated queries: make sure of the token (failing with
    // `tokenError` when there is none), then `buildPath` (which makes the argument checks
    // and answers the path and query), then the request with the bearer token. An answer of
    // 401 while a refresh token is remembered renews the session once and repeats the
    // request once; without one, the session is signed out. Returns the answer unjudged.
    HttpResponse SendAuthorized(std::string_view tokenError,
                                const std::function<std::string()>& buildPath, bool post = false);
    // SendAuthorized with a GET, its answer read by DeserializeSuccessfulResponse.
    template <ApiJsonType T>
    std::optional<T> GetAuthorized(std::string_view tokenError,
                                   const std::function<std::string()>& buildPath,
                                   std::string_view errorPrefix) {
        return DeserializeSuccessfulResponse<T>(SendAuthorized(tokenError, buildPath), errorPrefix);
    }
    // The request of SendAuthorized without the token check.
    HttpResponse SendWithRenewal(const std::string& address, bool post);
    // After a 401 for `rejected`: true when a usable token is in place for one more try.
    bool RenewAfterRejection(const std::shared_ptr<const TokenResponse>& rejected);
    // The refresh of TryRefreshWithSavedSessionBlocking; the caller holds refreshMutex_.
    bool RefreshFromSavedSessionLocked();
    void NotifySessionEnded();

    // Puts the calling pool thread under the batch policy, once per thread (see the .cpp).
    static void MarkPoolThreadAsBatch() noexcept;

    // Runs `work` on the service's pool; its result or its exception lands in the future.
    template <class Work>
    auto RunAsync(Work work) -> QFuture<std::invoke_result_t<Work&>> {
        return RunOnPool(pool_, [work = std::move(work)]() mutable {
            MarkPoolThreadAsBatch();
            return work();
        });
    }

    const ZentrikaApiSessionOptions& Options() const { return options_; }
    ICredentialStore& CredentialStore() const { return *credentialStore_; }

private:
    std::atomic<std::shared_ptr<const std::string>> apiBaseUrl_;
    std::atomic<std::shared_ptr<const TokenResponse>> currentToken_;
    std::atomic<std::shared_ptr<const UserKeys>> currentUserKeys_;
    std::shared_ptr<ICredentialStore> credentialStore_;
    ZentrikaApiSessionOptions options_;
    CancellationSource cancellation_;
    // One renewal at a time: each remembered refresh token is accepted once, so a second
    // caller must read the token the first one saved.
    std::mutex refreshMutex_;
    // The message of the last refresh's redirect answer (empty when it was not one), for the
    // failure of the query that needed the refresh. Guarded by refreshMutex_.
    std::string refreshRedirected_;
    std::mutex handlerMutex_;
    std::function<void()> sessionEndedHandler_;
    // Last member: destroyed first, waiting for running operations while the rest still lives.
    QThreadPool pool_;
};

// ---- Template members

template <ApiJsonType T>
std::optional<T> ZentrikaApiSessionService::DeserializeSuccessfulResponse(
    const HttpResponse& response, std::string_view errorPrefix) {
    if (!response.IsSuccessStatusCode()) {
        throw Error::HttpStatus(std::string(errorPrefix) + " " + response.Body,
                                response.StatusCode);
    }
    if (IsBlank(response.Body)) return std::nullopt;
    return GetJsonTypeInfo<T>().Parse(response.Body, response.BodyJsonLimits);
}

template <ApiJsonType Request>
AuthTokenResponse ZentrikaApiSessionService::PostForToken(HttpClient& client,
                                                          const std::string& address,
                                                          const Request& request,
                                                          std::string_view failurePrefix) {
    const SecretString body = GetJsonTypeInfo<Request>().Write(request);
    const HttpResponse response = client.Post(address, body, "application/json");
    if (!response.IsSuccessStatusCode()) {
        throw Error::HttpStatus(std::string(failurePrefix) + response.Body, response.StatusCode);
    }
    std::optional<AuthTokenResponse> token =
        GetJsonTypeInfo<AuthTokenResponse>().Parse(response.Body, response.BodyJsonLimits);
    if (!token || IsBlank(token->AccessToken))
        throw Error::InvalidState("No se recibió un token válido desde el API.");
    return std::move(*token);
}

}  // namespace zentrika::agent
