/*
 * Keeps one signed-in API session: the base address, the current token and the user's keys are
 * each held as a shared pointer that is read and replaced whole through load and store, while the
 * refresh token is kept by the credential store. Each public Async method runs its work on the
 * thread pool through RunAsync. An authorized query first makes sure a token is usable, refreshing
 * from the saved session under refreshMutex_, then sends with a bearer client; on a 401 it renews
 * once and retries, or ends the session and calls the session-ended handler. Login and refresh
 * post a token request, and SetCurrentSession then stores the token, loads the user keys and saves
 * or clears the refresh token. Close cancels every HTTP client through the shared cancellation
 * token, and the destructor waits for the pool.
 */
#include "agent/api/ZentrikaApiSessionService.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>

#include "agent/api/TextChecks.h"
#include "platform/UriEscape.h"
#include "platform/AsciiText.h"
#include "platform/Error.h"

namespace zentrika::agent {

namespace {

constexpr const char* kCompanyIdRequired = "El identificador de la compañía es obligatorio.";
constexpr const char* kCertificateIdRequired = "El identificador del certificado es obligatorio.";
constexpr const char* kPublicPartFailed = "No se pudo obtener la parte pública del certificado.";
constexpr const char* kRequestSent = "Solicitud enviada correctamente.";
// Segments without a leading slash: GetCertificateApiPath returns them and its callers add the "/"
// before and after.
constexpr const char* kUserCertificatesPath = "v1/company-user-certificates";
constexpr const char* kCompanyCertificatesPath = "v1/company-certificates";

// Copies only what the session exposes; the refresh token stays out of the shared TokenResponse
// and goes only to the credential store through SetCurrentSession.
TokenResponse ToTokenResponse(const AuthTokenResponse& token) {
    TokenResponse copy;
    copy.AccessToken = token.AccessToken;
    copy.TokenType = token.TokenType;
    copy.ExpiresAtUtc = token.ExpiresAtUtc;
    copy.UserId = token.UserId;
    copy.UserName = token.UserName;
    copy.Email = token.Email;
    return copy;
}

// Called from inside the path builders, which SendAuthorized runs after the token check, so with
// no valid token a blank id reports the token error rather than this one.
void RequireCompanyId(const std::string& companyId) {
    if (IsBlank(companyId)) throw Error::Argument("companyId", kCompanyIdRequired);
}

// A null certificate fails as a missing argument, one with a blank Id as an invalid argument, both
// before any path is built.
void RequireCertificate(const BaseCertificateDto* certificate) {
    if (certificate == nullptr) throw Error::MissingArgument("certificate");
    if (IsBlank(certificate->Id)) throw Error::Argument("certificate", kCertificateIdRequired);
}

// Taken by value so the list is moved out; an absent list, such as a null JSON body, becomes an
// empty vector.
template <class T>
std::vector<T> OrEmpty(std::optional<std::vector<T>> list) {
    return list ? std::move(*list) : std::vector<T>{};
}

}  // namespace

// The options are copied here, so the cancellation token set on the next lines replaces any token
// the caller put in options.http.
ZentrikaApiSessionService::ZentrikaApiSessionService(
    std::string apiBaseUrl, std::shared_ptr<ICredentialStore> credentialStore,
    ZentrikaApiSessionOptions options)
    : apiBaseUrl_(std::make_shared<const std::string>(std::move(apiBaseUrl))),
      credentialStore_(std::move(credentialStore)),
      options_(std::move(options)) {
    if (!credentialStore_) throw Error::MissingArgument("credentialStore");
    // Every client this service creates stops when the service is closed.
    options_.http.cancellation = cancellation_.Token();
    // A thread count of zero or less becomes one, e.g. maxThreads 0 gives a pool of one thread.
    pool_.setMaxThreadCount(options_.maxThreads > 0 ? options_.maxThreads : 1);
}

// Cancel first so running requests stop, then wait, so that no worker lambda still uses this after
// destruction.
ZentrikaApiSessionService::~ZentrikaApiSessionService() {
    Close();
    pool_.waitForDone();
}

// Only signals cancellation: the token, the keys and the remembered refresh token stay, and
// waiting for the workers is left to the destructor.
void ZentrikaApiSessionService::Close() {
    cancellation_.Cancel();
}

// ---- State

std::string ZentrikaApiSessionService::ApiBaseUrl() const {
    // Copies the text out of a snapshot, so a concurrent SetApiBaseUrl cannot free the string
    // while it is being read.
    return *apiBaseUrl_.load();
}

void ZentrikaApiSessionService::SetApiBaseUrl(std::string apiBaseUrl) {
    apiBaseUrl_.store(std::make_shared<const std::string>(std::move(apiBaseUrl)));
}

std::shared_ptr<const TokenResponse> ZentrikaApiSessionService::CurrentToken() const {
    return currentToken_.load();
}

void ZentrikaApiSessionService::SetCurrentToken(std::shared_ptr<const TokenResponse> token) {
    currentToken_.store(std::move(token));
}

std::shared_ptr<const UserKeys> ZentrikaApiSessionService::CurrentUserKeys() const {
    return currentUserKeys_.load();
}

void ZentrikaApiSessionService::SetCurrentUserKeys(std::shared_ptr<const UserKeys> keys) {
    currentUserKeys_.store(std::move(keys));
}

// A token that expires within the next minute already counts as invalid, e.g. 45 seconds left is
// not more than 60, so callers refresh early.
bool ZentrikaApiSessionService::HasValidToken() const {
    const auto token = CurrentToken();
    return token && !token->AccessToken.empty() &&
           token->ExpiresAtUtc > DateTimeOffset::UtcNow() + std::chrono::minutes(1);
}

// ---- Session

QFuture<TokenResponse> ZentrikaApiSessionService::LoginAsync(std::string userNameOrEmail,
                                                             SecretString password, bool remember) {
    // Shared with the worker, wiped when the last holder lets go.
    auto secret = std::make_shared<const SecretString>(std::move(password));
    // The base address is read once, so the token request and the stored session use the same
    // address even if SetApiBaseUrl runs meanwhile. The result is a copy of what SetCurrentSession
    // stored.
    return RunAsync([this, userNameOrEmail = std::move(userNameOrEmail), secret, remember] {
        HttpClient client = CreatePlainHttpClient();
        const std::string baseAddress = ApiBaseUrl();
        const AuthTokenResponse token =
            RequestPasswordToken(client, baseAddress, userNameOrEmail, *secret);
        SetCurrentSession(baseAddress, token, remember);
        return TokenResponse(*CurrentToken());
    });
}

// A key operation sends its certificate-key request to this pool and derives the user's key
// while the request is in flight. Woken on the operation's processor, a pool thread of the
// normal policy preempts the derivation for as long as it takes to send the request (about
// 0.2 ms, measured); under the batch policy a woken thread never preempts, it runs on an idle
// processor or when the derivation's slice ends, which the derivation outlasts anyway.
// Switching to the batch policy needs no privilege; a refusal leaves the thread as it was.
void ZentrikaApiSessionService::MarkPoolThreadAsBatch() noexcept {
    // The flag is per thread, so each pool thread makes the system call at most once, and its
    // result is not checked.
    thread_local bool marked = false;
    if (marked) return;
    marked = true;
    // Zeroed parameters because SCHED_BATCH accepts only static priority 0.
    const sched_param parameters{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
}

QFuture<bool> ZentrikaApiSessionService::TryRefreshWithSavedSessionAsync() {
    return RunAsync([this] { return TryRefreshWithSavedSessionBlocking(); });
}

QFuture<bool> ZentrikaApiSessionService::EnsureValidTokenAsync() {
    return RunAsync([this] { return EnsureValidTokenBlocking(); });
}

// The public entry takes refreshMutex_; the Locked variant expects the caller to hold it already.
bool ZentrikaApiSessionService::TryRefreshWithSavedSessionBlocking() {
    std::lock_guard lock(refreshMutex_);
    return RefreshFromSavedSessionLocked();
}

bool ZentrikaApiSessionService::RefreshFromSavedSessionLocked() {
    // Cleared first so a redirect message from an earlier attempt is never reported for this one.
    refreshRedirected_.clear();
    const std::optional<SecretString> saved = credentialStore_->TryLoadRefreshToken();
    // With no saved token the current session is left as it is and nothing is sent.
    if (IsBlank(saved)) return false;
    // A failure inside SetCurrentSession, such as loading the user keys, also lands in the
    // handlers below, so the token it had just set is cleared again.
    try {
        HttpClient client = CreatePlainHttpClient();
        const std::string baseAddress = ApiBaseUrl();
        const AuthTokenResponse token = Refresh(client, baseAddress, *saved);
        SetCurrentSession(baseAddress, token, true);
        return true;
    } catch (const Error& e) {
        // A redirect of the refresh is the service's setup at fault, not the session: its
        // message goes with the query's failure (SendAuthorized).
        if (e.kind() == ErrorKind::HttpTransport &&
            std::string_view(e.what()).find("redirects are not followed") != std::string_view::npos)
            refreshRedirected_ = e.what();
    } catch (...) {
    }
    // The only place that swallows errors: signed out, and the remembered token stays on disk
    // for a later attempt.
    SetCurrentToken(nullptr);
    SetCurrentUserKeys(nullptr);
    return false;
}

bool ZentrikaApiSessionService::EnsureValidTokenBlocking() {
    if (HasValidToken()) {
        // Fast path without the lock; keys missing beside a valid token are loaded here, and an
        // error from that load propagates to the caller.
        if (!CurrentUserKeys()) SetCurrentUserKeys(LoadUserKeys());
        return true;
    }
    std::lock_guard lock(refreshMutex_);
    // Another caller may have renewed the session while this one waited.
    if (HasValidToken()) return true;
    return RefreshFromSavedSessionLocked();
}

// The handler is replaced under handlerMutex_ and may be empty to remove it.
void ZentrikaApiSessionService::SetSessionEndedHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    sessionEndedHandler_ = std::move(handler);
}

void ZentrikaApiSessionService::NotifySessionEnded() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex_);
        // Copied under the lock and called outside it, so a handler that sets a new handler does
        // not block on handlerMutex_, and a replacement during the call does not affect it.
        handler = sessionEndedHandler_;
    }
    if (handler) handler();
}

HttpResponse ZentrikaApiSessionService::SendAuthorized(
    std::string_view tokenError, const std::function<std::string()>& buildPath, bool post) {
    // Checked before buildPath runs, so argument errors from the path builder come only once a
    // token is usable.
    if (!EnsureValidTokenBlocking()) {
        std::string redirected;
        {
            std::lock_guard lock(refreshMutex_);
            // refreshRedirected_ is written under refreshMutex_, so it is read under the same
            // lock; when set, the message becomes the token error, a space, then the redirect
            // text.
            redirected = refreshRedirected_;
        }
        throw Error::InvalidState(std::string(tokenError) +
                                  (redirected.empty() ? "" : " " + redirected));
    }
    return SendWithRenewal(BuildAddress(buildPath()), post);
}

HttpResponse ZentrikaApiSessionService::SendWithRenewal(const std::string& address, bool post) {
    auto send = [&](HttpClient& client) {
        return post ? client.PostEmpty(address) : client.Get(address);
    };
    // Snapshot of the token being sent, compared by pointer in RenewAfterRejection to tell whether
    // another caller has renewed meanwhile.
    const auto sent = CurrentToken();
    HttpClient client = CreateAuthenticatedHttpClient();
    HttpResponse response = send(client);
    // A 401 from a client that sent no Authorization header is returned as is, since there was no
    // token to renew.
    if (response.StatusCode != 401 || !client.HasAuthorization()) return response;
    if (!RenewAfterRejection(sent)) return response;
    HttpClient renewed = CreateAuthenticatedHttpClient();
    // Retried at most once; the second response is returned whatever its status.
    return send(renewed);
}

bool ZentrikaApiSessionService::RenewAfterRejection(
    const std::shared_ptr<const TokenResponse>& rejected) {
    std::lock_guard lock(refreshMutex_);
    const auto current = CurrentToken();
    // Renewed by another caller meanwhile: try once more with that token.
    if (current && current != rejected && !IsBlank(current->AccessToken)) return true;
    const bool renewable = !IsBlank(credentialStore_->TryLoadRefreshToken());
    // Without a saved refresh token no refresh is attempted and the session ends at once.
    if (renewable && RefreshFromSavedSessionLocked()) return true;
    // The service no longer accepts this session and it cannot be renewed.
    SetCurrentToken(nullptr);
    SetCurrentUserKeys(nullptr);
    // The handler is called while refreshMutex_ is still held.
    NotifySessionEnded();
    return false;
}

// ---- Internal steps

AuthTokenResponse ZentrikaApiSessionService::RequestPasswordToken(
    HttpClient& client, const std::string& baseAddress, const std::string& userNameOrEmail,
    const SecretString& password) {
    // The request holds its own copy of the password.
    PasswordTokenRequest request;
    request.UserNameOrEmail = userNameOrEmail;
    request.Password = password;
    // Trailing slashes of the base are removed before the fixed path, e.g. a base ending in
    // "api//" gives "api/v1/auth/token".
    return PostForToken(client, std::string(WithoutTrailingSlashes(baseAddress)) + "/v1/auth/token",
                        request, "No se pudo iniciar sesión: ");
}

AuthTokenResponse ZentrikaApiSessionService::Refresh(HttpClient& client,
                                                     const std::string& baseAddress,
                                                     const SecretString& refreshToken) {
    RefreshTokenRequest request;
    request.RefreshToken = refreshToken;
    return PostForToken(client,
                        std::string(WithoutTrailingSlashes(baseAddress)) + "/v1/auth/refresh",
                        request, "No se pudo renovar sesión: ");
}

void ZentrikaApiSessionService::SetCurrentSession(const std::string& baseAddress,
                                                  const AuthTokenResponse& token, bool remember) {
    // The base address and token are stored before the keys load because LoadUserKeys builds its
    // address from ApiBaseUrl and its client from CurrentToken.
    SetApiBaseUrl(baseAddress);
    SetCurrentToken(std::make_shared<const TokenResponse>(ToTokenResponse(token)));
    // An error here keeps the new token and leaves the remembered session untouched.
    SetCurrentUserKeys(LoadUserKeys());
    // The refresh token is saved only after the keys have loaded; a sign-in not to be remembered,
    // or a response without a refresh token, removes any saved one.
    if (!remember || IsBlank(token.RefreshToken)) {
        credentialStore_->ClearRefreshToken();
    } else {
        credentialStore_->SaveRefreshToken(token.RefreshToken);
    }
}

std::shared_ptr<const UserKeys> ZentrikaApiSessionService::LoadUserKeys() {
    HttpClient client = CreateAuthenticatedHttpClient();
    const HttpResponse response = client.Get(BuildAddress("/v1/auth/keys"));
    auto keys = DeserializeSuccessfulResponse<UserKeys>(
        response, "No se pudieron obtener las claves del usuario.");
    // No value from the body, such as a JSON null, yields null keys rather than an error here.
    if (!keys) return nullptr;
    return std::make_shared<const UserKeys>(std::move(*keys));
}

HttpClient ZentrikaApiSessionService::CreateAuthenticatedHttpClient() const {
    HttpClient client(options_.http);
    const auto token = CurrentToken();
    // The scheme is always "Bearer", whatever the token type says.
    if (token && !IsBlank(token->AccessToken)) client.SetBearerToken(token->AccessToken);
    return client;
}

HttpClient ZentrikaApiSessionService::CreatePlainHttpClient() const {
    return HttpClient(options_.http);
}

// The path is expected to start with "/", e.g. base "x/" and "/v1/companies" give
// "x/v1/companies".
std::string ZentrikaApiSessionService::BuildAddress(std::string_view pathAndQuery) const {
    std::string address(WithoutTrailingSlashes(ApiBaseUrl()));
    address += pathAndQuery;
    return address;
}

// ---- Queries

std::string ZentrikaApiSessionService::GetCertificateApiPath(
    const BaseCertificateDto* certificate) {
    // The concrete user-certificate type decides first; a loaded certificate decides by its Kind;
    // anything else, including a null pointer, uses the company path.
    if (dynamic_cast<const CompanyUserCertificateDto*>(certificate) != nullptr) {
        return kUserCertificatesPath;
    }
    const auto* loaded = dynamic_cast<const CertificateWithPublicDto*>(certificate);
    if (loaded != nullptr && loaded->Kind == CertificateKind::CompanyUser) {
        return kUserCertificatesPath;
    }
    return kCompanyCertificatesPath;
}

QFuture<std::optional<UserInfoResponse>> ZentrikaApiSessionService::GetCurrentUserInfoAsync() {
    const auto token = CurrentToken();
    // The token is checked only here; the worker does not call EnsureValidTokenBlocking, so a
    // token that has expired since then reaches the service and goes through the 401 renewal.
    if (!token || IsBlank(token->AccessToken)) {
        // No token: answered at once, no renewal and no request.
        return QtFuture::makeReadyFuture(std::optional<UserInfoResponse>{});
    }
    return RunAsync([this] {
        return DeserializeSuccessfulResponse<UserInfoResponse>(
            SendWithRenewal(BuildAddress("/v1/auth/me"), false),
            "No se pudo consultar el usuario actual.");
    });
}

QFuture<std::vector<CompanyListItemDto>> ZentrikaApiSessionService::GetCompaniesAsync() {
    return RunAsync([this] {
        return OrEmpty(GetAuthorized<std::vector<CompanyListItemDto>>(
            "No hay un token válido para consultar compañías.",
            [] { return std::string("/v1/companies"); }, "No se pudieron obtener las compañías."));
    });
}

QFuture<std::vector<CertificateGroupDto>> ZentrikaApiSessionService::GetCertificateGroupsAsync(
    std::string companyId) {
    return RunAsync([this, companyId = std::move(companyId)] {
        return OrEmpty(GetAuthorized<std::vector<CertificateGroupDto>>(
            "No hay un token válido para consultar grupos de certificados.",
            [&] {
                RequireCompanyId(companyId);
                // The id is escaped so characters such as "&" or spaces cannot change the query.
                return "/v1/company-certificates/groups?companyId=" + EscapeDataString(companyId);
            },
            "No se pudieron obtener los grupos de certificados."));
    });
}

QFuture<std::vector<CompanyCertificateDto>> ZentrikaApiSessionService::GetCompanyCertificatesAsync(
    std::string companyId, std::optional<std::string> certificateGroupId) {
    return RunAsync([this, companyId = std::move(companyId),
                     certificateGroupId = std::move(certificateGroupId)] {
        return OrEmpty(GetAuthorized<std::vector<CompanyCertificateDto>>(
            "No hay un token válido para consultar certificados de compañía.",
            [&] {
                RequireCompanyId(companyId);
                std::string path =
                    "/v1/company-certificates?companyId=" + EscapeDataString(companyId);
                // An absent or blank group id adds no filter, so certificates of every group are
                // returned.
                if (!IsBlank(certificateGroupId)) {
                    path += "&certificateGroupId=" + EscapeDataString(*certificateGroupId);
                }
                return path;
            },
            "No se pudieron obtener los certificados de la compañía."));
    });
}

QFuture<std::vector<CompanyUserCertificateDto>> ZentrikaApiSessionService::GetMyCertificatesAsync(
    std::string companyId) {
    return RunAsync([this, companyId = std::move(companyId)] {
        return OrEmpty(GetAuthorized<std::vector<CompanyUserCertificateDto>>(
            "No hay un token válido para consultar los certificados del usuario.",
            [&] {
                RequireCompanyId(companyId);
                return "/v1/company-user-certificates?companyId=" + EscapeDataString(companyId);
            },
            "No se pudieron obtener los certificados del usuario."));
    });
}

QFuture<std::string> ZentrikaApiSessionService::GetCertificatePublicPartAsync(
    std::shared_ptr<const BaseCertificateDto> certificate) {
    return RunAsync([this, certificate = std::move(certificate)] {
        const HttpResponse response = SendAuthorized(
            "No hay un token válido para obtener la parte pública del certificado.", [&] {
                RequireCertificate(certificate.get());
                return "/" + GetCertificateApiPath(certificate.get()) + "/" +
                       EscapeDataString(certificate->Id) + "/public-part";
            });
        // The body is dropped from this message.
        if (!response.IsSuccessStatusCode()) {
            throw Error::HttpStatus(kPublicPartFailed, response.StatusCode);
        }
        // The body is returned as raw text, without JSON parsing.
        return std::string(response.Body);
    });
}

QFuture<std::optional<CertificateKeyDto>> ZentrikaApiSessionService::GetKeyAsync(
    std::shared_ptr<const BaseCertificateDto> certificate) {
    return RunAsync([this, certificate = std::move(certificate)] {
        // The optional is empty when the body deserializes to no value, such as a JSON null.
        return GetAuthorized<CertificateKeyDto>(
            "No hay un token válido para obtener la clave del certificado.",
            [&] {
                RequireCertificate(certificate.get());
                return "/" + GetCertificateApiPath(certificate.get()) + "/" +
                       EscapeDataString(certificate->Id) + "/key";
            },
            "No se pudo obtener la clave del certificado.");
    });
}

QFuture<std::optional<CompanyKeysDto>> ZentrikaApiSessionService::GetCompanyKeysAsync(
    std::string companyId) {
    return RunAsync([this, companyId = std::move(companyId)] {
        return GetAuthorized<CompanyKeysDto>(
            "No hay un token válido para obtener las claves de la compañía.",
            [&] {
                RequireCompanyId(companyId);
                // The company id is escaped as a path segment.
                return "/v1/auth/company-keys/" + EscapeDataString(companyId);
            },
            "No se pudieron obtener las claves de la compañía.");
    });
}

QFuture<std::string> ZentrikaApiSessionService::RequestMasterPasswordChangeAsync() {
    return RunAsync([this] {
        const HttpResponse response = SendAuthorized(
            "No hay un token válido para solicitar el cambio de contraseña maestra.",
            [] { return std::string("/v1/auth/master-password/change/request"); },
            /*post=*/true);
        const auto answer = DeserializeSuccessfulResponse<MessageResponse>(
            response, "No se pudo solicitar el cambio de contraseña maestra.");
        // A null body or an answer without Message falls back to the fixed confirmation text.
        if (!answer || !answer->Message) return std::string(kRequestSent);
        return *answer->Message;
    });
}

}  // namespace zentrika::agent
