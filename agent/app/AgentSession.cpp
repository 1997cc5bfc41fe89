/*
 * Ties the window to the client runtime context. It owns the credential store, the context with
 * its session, signing, certificate, decryption and master-password services, the
 * remembered-selection file, the pipe server and the activity log. Use cases run on two pools
 * built in the constructor: serialPool_ with a single thread and queryPool_ with up to maxThreads.
 * Each use case checks for shutdown when it starts and blocks its pool thread on the session
 * service's futures. Loading certificates fetches every public part first, then replaces the
 * previous set in the registry and the user's "My" store, rolling back on failure, and records the
 * set so ResumeLoadedCertificatesAsync can reload it. Shutdown closes the session service, stops
 * the pipe server, drains both pools and removes the provider's store entries.
 */
#include "agent/app/AgentSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "agent/SavedSessionCredentialStore.h"
#include "agent/api/PoolTask.h"
#include "agent/api/TextChecks.h"
#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "agent/storage/LoadedSelectionFile.h"
#include "agent/storage/SecureCredentialStore.h"
#include "agent/storage/TextEncoding.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/SecretString.h"
#include "platform/SecureBuffer.h"
#include "platform/certstore/CertificateStore.h"

namespace zentrika::agent {

namespace {

// The provider name as a std::string, the form passed to ImportCertificateWithKsp. The other
// CertUtil calls take kZentrikaKspProviderName directly.
const std::string kProviderName(kZentrikaKspProviderName);

// Decided by runtime type. A CompanyUserCertificateDto, or anything derived from it, is
// CompanyUser. Every other BaseCertificateDto is Company.
CertificateKind KindOf(const BaseCertificateDto& certificate) {
    return dynamic_cast<const CompanyUserCertificateDto*>(&certificate) != nullptr
               ? CertificateKind::CompanyUser
               : CertificateKind::Company;
}

// Copies the three settings the session service takes. Everything else in
// ZentrikaApiSessionOptions keeps its default.
ZentrikaApiSessionOptions SessionOptionsOf(const AgentSessionOptions& options) {
    ZentrikaApiSessionOptions session;
    session.http = options.http;
    session.externalLogin = options.externalLogin;
    session.maxThreads = options.maxThreads;
    return session;
}

// SignHashRequest, and any value outside the listed cases, falls through to Signature.
KeyActivityKind ActivityKindOf(protocol::MessageType type) {
    switch (type) {
        case protocol::MessageType::PublicKeyRequest:
            return KeyActivityKind::PublicKey;
        case protocol::MessageType::DecryptRequest:
            return KeyActivityKind::Decryption;
        case protocol::MessageType::SignHashRequest:
            break;
    }
    return KeyActivityKind::Signature;
}

// Served, and any value outside the listed cases, gives Served.
KeyActivityOutcome ActivityOutcomeOf(server::OperationOutcome outcome) {
    switch (outcome) {
        case server::OperationOutcome::Refused:
            return KeyActivityOutcome::Refused;
        case server::OperationOutcome::Failed:
            return KeyActivityOutcome::Failed;
        case server::OperationOutcome::Served:
            break;
    }
    return KeyActivityOutcome::Served;
}

// Timestamped with the clock at the moment the observer converts the report. The fields follow
// KeyActivity's order: time, program, certificate, operation, outcome.
KeyActivity ActivityOf(const server::OperationReport& report) {
    return {std::chrono::system_clock::now(), report.program, report.keyName,
            ActivityKindOf(report.type), ActivityOutcomeOf(report.outcome)};
}

// A crash or power cut between writing one of the agent's files and renaming it into place
// leaves the file as it was and a temporary file beside it: the leftovers of writers that are
// gone are removed at the start.
void RemoveLeftoverTemporaryFiles(const AgentSessionOptions& options) {
    // An explicit credential or selection file path replaces the default one. For each, the folder
    // holding the file is cleaned.
    const std::filesystem::path folders[] = {
        options.credentialFile.empty() ? SecureCredentialStore::DefaultStoragePath().parent_path()
                                       : options.credentialFile.parent_path(),
        options.loadedSelectionFile.empty() ? LoadedSelectionFile::DefaultPath().parent_path()
                                            : options.loadedSelectionFile.parent_path(),
        platform::ZentrikaDataFolder(),                  // pipe.secret
        platform::ConfigFolder() / "zentrika",           // protection.key
        platform::CertificateStore::CurrentUserStoreFolder("My"),
    };
    for (const auto& folder : folders) platform::RemoveLeftoverTemporaryFiles(folder);
}

}  // namespace

// shutDown is read from any thread without a lock. registeredAsCurrent lets the destructor clear
// ClientRuntimeContext::Current only when this session set it. serverMutex guards server_.
struct AgentSession::State {
    std::atomic<bool> shutDown{false};
    bool registeredAsCurrent = false;
    std::mutex shutdownMutex;  // one shutdown at a time; the second waits for the first
    mutable std::mutex serverMutex;
};

// Order matters. The protection key is renewed and leftovers are removed before the credential
// store reads its file. The context receives the saved-session store wrapping the same
// credentials_ this class uses. The handler and Current registration need the context, so they
// come after it.
AgentSession::AgentSession(AgentSessionOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), state_(std::make_unique<State>()) {
    // Before any protected file is read or written: a damaged key is replaced here, and the
    // pipe server, which makes a new pipe secret under it, reports the renewal when it starts.
    platform::RenewDamagedProtectionKey();
    RemoveLeftoverTemporaryFiles(options_);
    credentials_ = std::make_shared<SecureCredentialStore>(
        options_.credentialFile.empty() ? SecureCredentialStore::DefaultStoragePath()
                                        : options_.credentialFile);
    context_ = std::make_unique<ClientRuntimeContext>(
        options_.apiBaseUrl, std::make_shared<SavedSessionCredentialStore>(credentials_),
        SessionOptionsOf(options_));
    loadedSelection_ = std::make_unique<LoadedSelectionFile>(
        options_.loadedSelectionFile.empty() ? LoadedSelectionFile::DefaultPath()
                                             : options_.loadedSelectionFile);
    // The handler runs on a session-service worker thread, so sessionEnded is emitted from that
    // thread. It is removed in the destructor before context_ goes.
    context_->SessionService().SetSessionEndedHandler([this] { Q_EMIT sessionEnded(); });
    // The first session of a program is its one context for ClientRuntimeContext::Current.
    state_->registeredAsCurrent = ClientRuntimeContext::SetCurrent(context_.get());
    // One thread, so use cases sent to serialPool_ never overlap.
    serialPool_.setMaxThreadCount(1);
    // A non-positive maxThreads becomes one thread; for example, 0 gives 1.
    queryPool_.setMaxThreadCount(options_.maxThreads > 0 ? options_.maxThreads : 1);
}

// Shutdown runs first so no use case or pipe request is still running when the handler and the
// Current registration are removed.
AgentSession::~AgentSession() {
    try {
        Shutdown();
    } catch (...) {
        // Nothing can be reported from a destructor; the store is cleared at the next start.
    }
    // Cleared so a late 401 on a session worker cannot emit on this object while it is being
    // destroyed.
    context_->SessionService().SetSessionEndedHandler(nullptr);
    if (state_->registeredAsCurrent) ClientRuntimeContext::SetCurrent(nullptr);
    // Waits for the session service's last workers, so none reaches this object afterwards.
    context_.reset();
}

// ---- Running use cases

template <class Work>
auto AgentSession::RunOn(QThreadPool& pool, Work work) -> QFuture<std::invoke_result_t<Work&>> {
    // `this` is captured. The shutdown check runs on the pool thread when the work starts, so work
    // queued before Shutdown fails as Cancelled in its own future instead of running.
    return RunOnPool(pool, [this, work = std::move(work)]() mutable {
        ThrowIfShutDown();
        return work();
    });
}

void AgentSession::ThrowIfShutDown() const {
    if (state_->shutDown.load()) throw Error::Cancelled();
}

// ---- Pipe server

void AgentSession::StartPipeServer() {
    // Checked before taking the lock. After Shutdown, no server can be started.
    ThrowIfShutDown();
    std::lock_guard lock(state_->serverMutex);
    // A second start is refused; StopPipeServer must run first.
    if (server_) throw Error::InvalidState("El servidor ya está iniciado");
    server::ServerOptions serverOptions = options_.server;
    // Wraps any observer given in the options: each report is recorded in the activity log first,
    // then passed on to that observer if there is one.
    serverOptions.operationObserver = [this, next = options_.server.operationObserver](
                                          const server::OperationReport& report) {
        activity_.Record(ActivityOf(report));
        if (next) next(report);
    };
    auto server = std::make_unique<server::Server>(context_->SignService(), context_->CertService(),
                                                   context_->DecryptService(), serverOptions);
    // Server errors are re-emitted as a Qt signal from the server's thread, so receivers on the UI
    // thread should connect queued.
    server->ServerError.Subscribe(
        [this](const server::Server&, const server::ServerErrorEventArgs& e) {
            Q_EMIT pipeServerError(QString::fromStdString(e.Context),
                                   QString::fromStdString(e.Message));
        });
    // Started before it is published. If Start throws, server_ stays null and the local unique_ptr
    // destroys the server.
    server->Start();
    server_ = std::move(server);
}

void AgentSession::StopPipeServer() {
    // The server is taken out under the lock but stopped and joined outside it, so
    // IsPipeServerRunning and a new StartPipeServer are not held up by the join.
    std::unique_ptr<server::Server> server;
    {
        std::lock_guard lock(state_->serverMutex);
        server = std::move(server_);
    }
    if (server) {
        server->Stop();
        server.reset();  // joins the server's threads
    }
}

bool AgentSession::IsPipeServerRunning() const {
    std::lock_guard lock(state_->serverMutex);
    return server_ != nullptr;
}

// ---- Session state

bool AgentSession::HasValidToken() const {
    return context_->SessionService().HasValidToken();
}

bool AgentSession::HasMasterPassword() const {
    return context_->MasterPasswordService().HasMasterPassword();
}

std::shared_ptr<const TokenResponse> AgentSession::CurrentToken() const {
    return context_->SessionService().CurrentToken();
}

// ---- Sign-in and unlock

QFuture<RestoreOutcome> AgentSession::RestoreSavedSessionAsync() {
    // Returns NothingSaved when the store holds no saved session, and nothing is sent. Otherwise
    // the refresh's future is awaited on this thread. That operation does not fail, so a false
    // answer maps to Refused.
    return RunSerial([this] {
        SavedSession saved;
        if (!credentials_->TryLoad(saved)) return RestoreOutcome::NothingSaved;
        return context_->SessionService().TryRefreshWithSavedSessionAsync().result()
                   ? RestoreOutcome::Restored
                   : RestoreOutcome::Refused;
    });
}

QFuture<void> AgentSession::SignInWithPasswordAsync(std::string userNameOrEmail,
                                                    SecretString password, bool remember) {
    // Shared with the worker, wiped when the last holder lets go.
    auto secret = std::make_shared<const SecretString>(std::move(password));
    // The shared secret is copied into LoginAsync's by-value parameter. result() rethrows the
    // session's error, so that error lands in this use case's future.
    return RunSerial([this, userNameOrEmail = std::move(userNameOrEmail), secret, remember] {
        context_->SessionService().LoginAsync(userNameOrEmail, *secret, remember).result();
    });
}

QFuture<void> AgentSession::SignInWithIdentityProviderAsync(std::string loginHint,
                                                            std::string companyId, bool remember) {
    return RunSerial(
        [this, loginHint = std::move(loginHint), companyId = std::move(companyId), remember] {
            context_->SessionService()
                .LoginWithExternalProviderAsync(loginHint, companyId, remember)
                .result();
        });
}

std::optional<SecretString> AgentSession::RememberedMasterPassword() const {
    SecretString password;
    // An empty optional when no master password is stored.
    if (!credentials_->TryLoadMasterPassword(password)) return std::nullopt;
    return password;
}

QFuture<bool> AgentSession::UnlockAsync(SecretString masterPassword, bool remember) {
    auto secret = std::make_shared<const SecretString>(std::move(masterPassword));
    return RunSerial([this, secret, remember] {
        // A password the keys do not accept answers false, and the remembered one is neither saved
        // nor cleared. On success, remember stores it and otherwise any earlier remembered one is
        // removed.
        if (!context_->MasterPasswordService().TrySetFromPlainText(secret->view())) return false;
        if (remember) {
            credentials_->SaveMasterPassword(secret->view());
        } else {
            credentials_->ClearMasterPassword();
        }
        return true;
    });
}

QFuture<std::vector<LoadedCertificate>> AgentSession::ResumeLoadedCertificatesAsync() {
    // Every early return gives an empty list, not an error. A usable token is required, and the
    // master password is set from the remembered one when it is missing. After that come the
    // remembered set and the companies the user still belongs to.
    return RunSerial([this]() -> std::vector<LoadedCertificate> {
        if (!context_->SessionService().HasValidToken()) return {};
        if (!context_->MasterPasswordService().HasMasterPassword()) {
            SecretString remembered;
            if (!credentials_->TryLoadMasterPassword(remembered)) return {};
            // A remembered password the keys no longer accept is left for the user to replace.
            if (!context_->MasterPasswordService().TrySetFromPlainText(remembered.view())) return {};
        }
        const std::vector<RememberedCertificate> remembered = loadedSelection_->Read();
        if (remembered.empty()) return {};
        std::vector<std::string> companies;
        // Distinct non-blank company ids of the remembered certificates, in first-seen order.
        for (const auto& certificate : remembered) {
            if (!IsBlank(certificate.CompanyId) &&
                std::find(companies.begin(), companies.end(), certificate.CompanyId) == companies.end())
                companies.push_back(certificate.CompanyId);
        }
        // A company the user has left is skipped; what the service still offers is loaded, in
        // the remembered order.
        std::vector<std::string> memberOf;
        // The service's current company list. A remembered company that is not in it is dropped
        // below.
        for (const auto& company : context_->SessionService().GetCompaniesAsync().result())
            memberOf.push_back(company.Id);
        std::erase_if(companies, [&](const std::string& id) {
            return std::find(memberOf.begin(), memberOf.end(), id) == memberOf.end();
        });
        if (companies.empty()) return {};
        // Keyed by Id. insert_or_assign lets a later offer with the same Id replace an earlier
        // one.
        std::unordered_map<std::string, OfferedCertificate> offered;
        for (auto& certificate : OfferedCertificatesBlocking(companies))
            offered.insert_or_assign(certificate->Id, std::move(certificate));
        std::vector<OfferedCertificate> selection;
        // Keeps the remembered order. Remembered ids the service no longer offers are skipped.
        for (const auto& certificate : remembered) {
            const auto found = offered.find(certificate.Id);
            if (found != offered.end()) selection.push_back(found->second);
        }
        if (selection.empty()) return {};
        // Goes through the same path as LoadCertificatesAsync. That path replaces the current set
        // and rewrites the remembered selection.
        return LoadCertificatesBlocking(selection);
    });
}

QFuture<std::optional<UserInfoResponse>> AgentSession::CurrentUserInfoAsync() {
    return RunQuery(
        [this] { return context_->SessionService().GetCurrentUserInfoAsync().result(); });
}

// ---- What can be loaded

QFuture<std::vector<CompanyListItemDto>> AgentSession::CompaniesAsync() {
    return RunQuery([this] { return context_->SessionService().GetCompaniesAsync().result(); });
}

QFuture<std::vector<CertificateGroupDto>> AgentSession::CertificateGroupsAsync(
    std::string companyId) {
    return RunQuery([this, companyId = std::move(companyId)] {
        return context_->SessionService().GetCertificateGroupsAsync(companyId).result();
    });
}

QFuture<std::vector<CompanyCertificateDto>> AgentSession::CompanyCertificatesAsync(
    std::string companyId, std::optional<std::string> groupId) {
    return RunQuery([this, companyId = std::move(companyId), groupId = std::move(groupId)] {
        return context_->SessionService().GetCompanyCertificatesAsync(companyId, groupId).result();
    });
}

QFuture<std::vector<CompanyUserCertificateDto>> AgentSession::MyCertificatesAsync(
    std::string companyId) {
    return RunQuery([this, companyId = std::move(companyId)] {
        return context_->SessionService().GetMyCertificatesAsync(companyId).result();
    });
}

QFuture<std::vector<OfferedCertificate>> AgentSession::OfferedCertificatesAsync(
    std::vector<std::string> companyIds) {
    return RunQuery([this, companyIds = std::move(companyIds)] {
        return OfferedCertificatesBlocking(companyIds);
    });
}

std::vector<OfferedCertificate> AgentSession::OfferedCertificatesBlocking(
    const std::vector<std::string>& companyIds) {
    auto& session = context_->SessionService();
    std::vector<std::string> memberOf;
    // The member companies are fetched first. An empty companyIds means all of them. A requested
    // id outside them fails with an Argument error before any certificate is requested.
    for (const auto& company : session.GetCompaniesAsync().result()) memberOf.push_back(company.Id);
    std::vector<std::string> chosen = companyIds.empty() ? memberOf : companyIds;
    for (const auto& id : chosen) {
        if (std::find(memberOf.begin(), memberOf.end(), id) == memberOf.end())
            throw Error::Argument("companyId", "the user is not a member of company " + id);
    }
    std::vector<OfferedCertificate> offered;
    // Per company, the company certificates come before the user's own. Repeated Ids are kept as
    // they come.
    for (const auto& companyId : chosen) {
        for (auto& certificate : session.GetCompanyCertificatesAsync(companyId).result())
            offered.push_back(
                std::make_shared<const CompanyCertificateDto>(std::move(certificate)));
        for (auto& certificate : session.GetMyCertificatesAsync(companyId).result()) {
            offered.push_back(
                std::make_shared<const CompanyUserCertificateDto>(std::move(certificate)));
        }
    }
    return offered;
}

QFuture<std::vector<OfferedCertificate>> AgentSession::CertificateSnapshotAsync() {
    return RunQuery([this] {
        auto& registry = context_->CertService();
        // Fresh records from the service for the certificates the registry holds, so the window
        // sees current data rather than what was stored at load time.
        const std::vector<std::string> loadedIds = registry.GetCertificateIds();
        const std::unordered_set<std::string> loaded(loadedIds.begin(), loadedIds.end());
        // The companies of the loaded certificates, each once, in first-seen order.
        std::vector<std::string> companies;
        for (const auto& id : loadedIds) {
            const auto record = registry.GetCertificateInfo(id);
            if (!record || IsBlank(record->CompanyId)) continue;
            if (std::find(companies.begin(), companies.end(), record->CompanyId) == companies.end())
                companies.push_back(record->CompanyId);
        }
        // Later records of one Id replace earlier ones; order is that of first appearance.
        std::vector<OfferedCertificate> snapshot;
        std::unordered_map<std::string, std::size_t> position;
        // A blank Id is ignored. A repeated Id replaces the earlier record in its original slot;
        // for example, A, B, A' gives [A', B].
        auto keep = [&](OfferedCertificate certificate) {
            if (IsBlank(certificate->Id)) return;
            const auto [at, inserted] = position.emplace(certificate->Id, snapshot.size());
            if (inserted) {
                snapshot.push_back(std::move(certificate));
            } else {
                snapshot[at->second] = std::move(certificate);
            }
        };
        auto& session = context_->SessionService();
        for (const auto& companyId : companies) {
            for (auto& certificate : session.GetCompanyCertificatesAsync(companyId).result())
                keep(std::make_shared<const CompanyCertificateDto>(std::move(certificate)));
            for (auto& certificate : session.GetMyCertificatesAsync(companyId).result())
                keep(std::make_shared<const CompanyUserCertificateDto>(std::move(certificate)));
        }
        // Only loaded Ids remain. A loaded certificate the service no longer offers does not
        // appear at all.
        std::erase_if(snapshot, [&](const OfferedCertificate& certificate) {
            return !loaded.contains(certificate->Id);
        });
        return snapshot;
    });
}

QFuture<std::string> AgentSession::RequestMasterPasswordChangeAsync() {
    return RunQuery(
        [this] { return context_->SessionService().RequestMasterPasswordChangeAsync().result(); });
}

// ---- Loaded certificates

QFuture<std::vector<LoadedCertificate>> AgentSession::LoadCertificatesAsync(
    std::vector<OfferedCertificate> selection) {
    return RunSerial(
        [this, selection = std::move(selection)] { return LoadCertificatesBlocking(selection); });
}

std::vector<LoadedCertificate> AgentSession::LoadCertificatesBlocking(
    const std::vector<OfferedCertificate>& selection) {
    // An empty selection changes nothing and just returns what is loaded.
    if (selection.empty()) return LoadedCertificates();

    // 1. Every public part is fetched and read before anything changes.
    struct Prepared {
        CertificateWithPublicDto record;
        platform::CertificateContext certificate;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(selection.size());
    auto& session = context_->SessionService();
    for (const auto& offered : selection) {
        if (!offered) throw Error::MissingArgument("selection");
        CertificateWithPublicDto record;
        // Copies the BaseCertificateDto part of the offer into the record. The kind and the public
        // part are set separately.
        static_cast<BaseCertificateDto&>(record) = *offered;
        record.Kind = KindOf(*offered);
        // Any fetch or parse failure throws here, before the registry or the store has been
        // touched.
        record.PublicPart = session.GetCertificatePublicPartAsync(offered).result();
        platform::CertificateContext certificate =
            CertificateImporter::ReadPublicPart(record.Id, record.PublicPart);
        prepared.push_back({std::move(record), std::move(certificate)});
    }

    // 2. What is loaded now, to put back if the load fails half-way.
    auto& registry = context_->CertService();
    std::vector<CertificateWithPublicDto> previousRecords;
    for (const auto& id : registry.GetCertificateIds()) {
        if (const auto record = registry.GetCertificateInfo(id)) previousRecords.push_back(*record);
    }
    // The store entries currently linked to the provider, re-added if the load fails.
    const std::vector<platform::CertificateContext> previousEntries =
        CertUtil::FindCertificatesByKspProvider(kZentrikaKspProviderName);

    // 3. The earlier set goes; 4. the new one comes in.
    ClearCertificatesBlocking();
    std::vector<std::string> added;  // entries this load created in the store
    try {
        auto store = platform::CertificateStore::OpenCurrentUser("My");
        std::vector<CertificateWithPublicDto> records;
        for (auto& item : prepared) {
            // Checked before the import, so rollback removes only entries this load created and
            // leaves an entry that was already in the store with the same SHA-1.
            const bool existed = store.FindBySha1(item.certificate.Sha1Hash()).has_value();
            CertUtil::ImportCertificateWithKsp(item.certificate, item.record.Id, kProviderName);
            if (!existed) added.push_back(item.certificate.Thumbprint());
            records.push_back(item.record);
        }
        // The registry takes the new records only after every import has succeeded.
        registry.UpdateCertificates(records);
    } catch (...) {
        // Roll back: what this load added leaves the store, the earlier set returns. A
        // failure here is not allowed to hide the original one.
        try {
            // Rollback in reverse: remove what was added, put back the earlier store entries, then
            // restore the earlier registry records.
            CertUtil::RemoveCertificatesByThumbprints(added);
            auto store = platform::CertificateStore::OpenCurrentUser("My");
            for (const auto& entry : previousEntries)
                store.AddReplaceExistingInheritProperties(entry);
            registry.UpdateCertificates(previousRecords);
        } catch (...) {
        }
        // Rethrows the original failure, not the rollback's.
        throw;
    }
    // Reached only after a successful load, so the remembered set always matches what the registry
    // holds.
    RememberLoadedSet();
    return LoadedCertificates();
}

// Writes the Id and company of every loaded certificate. A write failure is swallowed.
void AgentSession::RememberLoadedSet() {
    std::vector<RememberedCertificate> set;
    for (const auto& certificate : LoadedCertificates())
        set.push_back({certificate->Id, certificate->CompanyId});
    try {
        loadedSelection_->Write(set);
    } catch (...) {
        // The certificates are loaded; only the next start will not load them by itself.
    }
}

std::vector<LoadedCertificate> AgentSession::LoadedCertificates() const {
    const auto& registry = context_->CertService();
    std::vector<LoadedCertificate> loaded;
    for (const auto& id : registry.GetCertificateIds()) {
        // Ids with no record left are skipped.
        if (auto record = registry.GetCertificateInfo(id)) loaded.push_back(std::move(record));
    }
    return loaded;
}

QFuture<std::size_t> AgentSession::RemoveCertificatesAsync(
    std::vector<std::string> certificateIds) {
    return RunSerial([this, certificateIds = std::move(certificateIds)] {
        auto& registry = context_->CertService();
        // Returns the records actually removed. Their thumbprints take the matching entries out of
        // the store, and the remembered set is rewritten only when something went. The answer is
        // the number still loaded.
        const auto removed = registry.RemoveCertificates(certificateIds);
        if (!removed.empty()) {
            std::vector<std::string> thumbprints;
            for (const auto& record : removed) thumbprints.push_back(record->Thumbprint);
            CertUtil::RemoveCertificatesByThumbprints(thumbprints);
            RememberLoadedSet();
        }
        return registry.GetCertificateIds().size();
    });
}

QFuture<void> AgentSession::ClearCertificatesAsync() {
    return RunSerial([this] {
        ClearCertificatesBlocking();
        loadedSelection_->Clear();
    });
}

void AgentSession::ClearCertificatesBlocking() {
    // The cached keys are dropped first, then the registry, then the provider-linked store
    // entries.
    context_->SignService().ClearCachedKeys();
    context_->DecryptService().ClearCachedKeys();
    context_->CertService().Clear();
    CertUtil::RemoveCertificatesByKspProvider(kZentrikaKspProviderName);
}

// ---- Ending

QFuture<void> AgentSession::SignOutAsync() {
    return RunSerial([this] {
        // Removes the certificates, the remembered set, the saved session and master password, the
        // session in memory and the activity list.
        ClearCertificatesBlocking();
        loadedSelection_->Clear();
        credentials_->Clear();
        credentials_->ClearMasterPassword();
        context_->ClearSession();
        activity_.Clear();
    });
}

std::size_t AgentSession::Shutdown() {
    std::lock_guard lock(state_->shutdownMutex);
    // The lock makes a concurrent second call wait until the first has finished. exchange then
    // lets only the first call do the work; later calls return 0.
    if (state_->shutDown.exchange(true)) return 0;
    // Running requests stop now; use cases still queued fail as cancelled when they start.
    context_->SessionService().Close();
    StopPipeServer();
    // Both pools are drained before the store cleanup, so no load can add entries after they are
    // removed.
    serialPool_.waitForDone();
    queryPool_.waitForDone();
    std::exception_ptr failure;
    std::size_t removed = 0;
    // A store failure is held so ClearSession still runs, and is rethrown after it.
    try {
        removed = CertUtil::RemoveCertificatesByKspProvider(kZentrikaKspProviderName);
    } catch (...) {
        failure = std::current_exception();
    }
    context_->ClearSession();
    if (failure) std::rethrow_exception(failure);
    return removed;
}

bool AgentSession::IsShutDown() const {
    return state_->shutDown.load();
}

}  // namespace zentrika::agent
