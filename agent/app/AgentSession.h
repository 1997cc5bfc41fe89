#pragma once

// The application layer: one run of the agent, as the window and the command-line tools see
// it. An AgentSession owns the composition root's services (ClientRuntimeContext), the pipe
// server and the remembered credentials for one run, built from explicit options, and offers
// the agent's use cases as QFutures:
//
//   restore the saved session, sign in (password or company identity provider), unlock with
//   the master password, list what can be loaded, load a selection, remove loaded
//   certificates, sign out, shut down.
//
// This is the agent's one asynchronous boundary: every use case runs as plain blocking code on
// one of the session's two worker pools, never on the calling thread; a caller on the UI thread
// awaits the future with QCoro (`co_await`), a tool calls `result()`. A failure is stored in
// the future as the zentrika::Error itself (kind, message, HTTP status), never as a
// QUnhandledException. Below this class nothing has a thread pool of its own.
//
// Use cases that change the loaded set or the session (restore, sign-in, unlock, load,
// remove, sign out) run one at a time, in the order they were asked for. Queries run beside
// them. Shutdown (and the destructor) cancels whatever is in flight: transfers stop, a
// browser sign-in stops waiting, and it never waits for a network time-out.

#include <QFuture>
#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/ClientRuntimeContext.h"
#include "agent/api/ApiModels.h"
#include "agent/app/ActivityLog.h"
#include "platform/SecretString.h"
#include "server/Server.h"

namespace zentrika::agent {

class LoadedSelectionFile;
class SecureCredentialStore;

struct AgentSessionOptions {
    // The certificate service's API address (for the window: the settings file's
    // DefaultApiBaseUrl).
    std::string apiBaseUrl;
    // Per-request time-out of every HTTP request (100 s by default) and extra trusted
    // authorities.
    HttpClientOptions http;
    // The loopback port of the identity provider's redirect (8400) and how long a browser
    // sign-in waits for it (2 minutes).
    ExternalLoginOptions externalLogin;
    // The key-operation pipe server (pipe name, time-outs, authorised uid).
    server::ServerOptions server;
    // The remembered session and master password; empty: "<user data folder>/Zentrika/
    // credentials.bin". The certificate store and the pipe secret follow the user data
    // folder of the environment, which the key storage provider reads too.
    std::filesystem::path credentialFile;
    // Which certificates were loaded, for loading them again at a later start; empty:
    // "<user data folder>/Zentrika/loaded.json".
    std::filesystem::path loadedSelectionFile;
    // Workers of the queries (the use cases that change something have one worker of their
    // own).
    int maxThreads = 4;
};

// What a saved-session restore found.
enum class RestoreOutcome {
    NothingSaved,  // no remembered session: nothing was tried
    Restored,      // signed in again from the remembered refresh token
    Refused,       // a session was remembered but the service refused it: signed out
};

// One row of the loaded certificates.
using LoadedCertificate = std::shared_ptr<const CertificateWithPublicDto>;
// A certificate offered by the service: a CompanyCertificateDto or a CompanyUserCertificateDto.
using OfferedCertificate = std::shared_ptr<const BaseCertificateDto>;

class AgentSession : public QObject {
    Q_OBJECT

public:
    // Replaces a damaged data protection key of the user before any protected file is read
    // (the pipe server reports the renewal when it starts).
    explicit AgentSession(AgentSessionOptions options, QObject* parent = nullptr);
    // Shuts down (see Shutdown) when that has not happened yet.
    ~AgentSession() override;
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // The services of this run, for the parts of a program that need one directly (the
    // tools' tests, a view that reads the registry). Never replaced.
    ClientRuntimeContext& Context() { return *context_; }

    // ---- Pipe server
    // Builds the pipe server from the signing, registry and decryption services (loading or
    // creating the bootstrap secret) and starts it; returns once it listens. Failures reach
    // the caller. An invalid-state error when it runs already.
    void StartPipeServer();
    // Stops the pipe server and waits for its threads. Does nothing when it does not run.
    void StopPipeServer();
    bool IsPipeServerRunning() const;

    // The key operations the pipe server answered lately (started by StartPipeServer), with
    // the requesting program; cleared at sign-out. Never replaced.
    ActivityLog& Activity() { return activity_; }

    // ---- Session state (any thread)
    bool HasValidToken() const;
    bool HasMasterPassword() const;
    // The signed-in user's name and e-mail as the token gave them; none when signed out.
    std::shared_ptr<const TokenResponse> CurrentToken() const;

    // ---- Use cases
    // Restores the remembered session, if any.
    QFuture<RestoreOutcome> RestoreSavedSessionAsync();
    // Signs in with user name (or e-mail) and password. With `remember` the refresh token is
    // kept on disk, so the session renews itself and survives a restart. The password is
    // wiped once it is sent. A refused sign-in is an invalid-state error with the service's
    // text and its HTTP status (Error::httpStatus, Error::serviceFault).
    QFuture<void> SignInWithPasswordAsync(std::string userNameOrEmail, SecretString password,
                                          bool remember);
    // Signs in through the company's identity provider in the user's browser.
    QFuture<void> SignInWithIdentityProviderAsync(std::string loginHint, std::string companyId,
                                                  bool remember);
    // The master password remembered on disk; none when nothing is remembered.
    std::optional<SecretString> RememberedMasterPassword() const;
    // Proves the master password against the user's keys (off the calling thread) and holds
    // it. True on success; then it is remembered on disk with `remember`, and a remembered one
    // is forgotten without it. False for a wrong or blank password: nothing changes.
    QFuture<bool> UnlockAsync(SecretString masterPassword, bool remember);
    // Takes up where the last run stopped, once a session is restored: unlocks with the
    // remembered master password (unless one is held already) and loads again the
    // certificates that were loaded when the loaded set last changed, as far as the service
    // still offers them. Returns the loaded set; empty when there is no valid session, no
    // usable remembered master password or nothing remembered. A failure to fetch or load
    // reaches the caller and leaves nothing loaded.
    QFuture<std::vector<LoadedCertificate>> ResumeLoadedCertificatesAsync();
    // The signed-in user as the service describes it; none when signed out.
    QFuture<std::optional<UserInfoResponse>> CurrentUserInfoAsync();

    // ---- What can be loaded
    QFuture<std::vector<CompanyListItemDto>> CompaniesAsync();
    QFuture<std::vector<CertificateGroupDto>> CertificateGroupsAsync(std::string companyId);
    // The company's certificates (of one group when `groupId` is given and not blank).
    QFuture<std::vector<CompanyCertificateDto>> CompanyCertificatesAsync(
        std::string companyId, std::optional<std::string> groupId = std::nullopt);
    // The signed-in user's own certificates within the company.
    QFuture<std::vector<CompanyUserCertificateDto>> MyCertificatesAsync(std::string companyId);
    // Every certificate of the companies (all of the user's companies when empty): company
    // certificates then own certificates, company by company. A company the user does not
    // belong to is an argument error naming `companyId`.
    QFuture<std::vector<OfferedCertificate>> OfferedCertificatesAsync(
        std::vector<std::string> companyIds);
    // The service's current records of the loaded certificates (looked up by the companies of
    // the loaded ones), for preselecting them; a loaded certificate the service no longer
    // lists is left out.
    QFuture<std::vector<OfferedCertificate>> CertificateSnapshotAsync();
    // Asks the service to start a master password change; its answer text.
    QFuture<std::string> RequestMasterPasswordChangeAsync();

    // ---- Loaded certificates
    // Replaces the loaded set with `selection`: every public part is fetched and read first;
    // then the earlier set is unloaded and the new one placed in the store bound to the key
    // storage provider and registered. On any failure the store and the registry are as they
    // were before the call, and the error reaches the caller. Returns the loaded set, which is
    // also remembered for a later start (ResumeLoadedCertificatesAsync). An empty selection
    // changes nothing.
    QFuture<std::vector<LoadedCertificate>> LoadCertificatesAsync(
        std::vector<OfferedCertificate> selection);
    // The loaded certificates, in load order (any thread, no request).
    std::vector<LoadedCertificate> LoadedCertificates() const;
    // Unloads the named certificates from the registry and the store (and from the remembered
    // set); returns how many stay loaded. Unknown names are ignored.
    QFuture<std::size_t> RemoveCertificatesAsync(std::vector<std::string> certificateIds);
    // Unloads everything: key caches, registry, provider-bound store entries, remembered set.
    QFuture<void> ClearCertificatesAsync();

    // ---- Ending
    // Signs out: unloads every certificate, forgets the remembered session, master password
    // and loaded set, and clears the services and the activity list.
    QFuture<void> SignOutAsync();
    // Ends the run: cancels what is in flight (without waiting for any network time-out),
    // stops the pipe server, removes the provider-bound certificates from the store and
    // clears the services. The remembered session stays on disk. Blocking, but bounded by
    // local work only. Use cases asked for afterwards fail as cancelled. Returns how many
    // store entries it removed (0 when the session was shut down already).
    std::size_t Shutdown();
    bool IsShutDown() const;

Q_SIGNALS:
    // The service no longer accepts the session and there was no way to renew it: the
    // session is signed out. Emitted from a worker thread (connect queued to a widget).
    void sessionEnded();
    // A failure of the pipe server's loop: where and what. Emitted from the server's thread.
    void pipeServerError(QString context, QString message);

private:
    // A use case on `pool`, failing as cancelled once the session is shut down.
    template <class Work>
    auto RunOn(QThreadPool& pool, Work work) -> QFuture<std::invoke_result_t<Work&>>;
    // Use cases that change something: one at a time, in the order asked.
    template <class Work>
    auto RunSerial(Work work) -> QFuture<std::invoke_result_t<Work&>> {
        return RunOn(serialPool_, std::move(work));
    }
    // Queries: beside the serial ones.
    template <class Work>
    auto RunQuery(Work work) -> QFuture<std::invoke_result_t<Work&>> {
        return RunOn(queryPool_, std::move(work));
    }

    void ClearCertificatesBlocking();
    // Remembers the registry's loaded set (a failure to write is not an error of the use case).
    void RememberLoadedSet();
    std::vector<OfferedCertificate> OfferedCertificatesBlocking(
        const std::vector<std::string>& companyIds);
    std::vector<LoadedCertificate> LoadCertificatesBlocking(
        const std::vector<OfferedCertificate>& selection);
    void ThrowIfShutDown() const;

    struct State;
    AgentSessionOptions options_;
    std::unique_ptr<State> state_;
    ActivityLog activity_;  // before the server, whose workers record into it
    std::shared_ptr<SecureCredentialStore> credentials_;
    std::unique_ptr<LoadedSelectionFile> loadedSelection_;
    std::unique_ptr<ClientRuntimeContext> context_;
    std::unique_ptr<server::Server> server_;
    QThreadPool serialPool_;  // one worker: the use cases that change things
    QThreadPool queryPool_;
};

}  // namespace zentrika::agent
