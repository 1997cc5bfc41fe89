/*
 * Runs the main window's user flows over AgentSession and an IShellView: restoring the session,
 * signing in and out, unlocking with the master password, and loading and removing certificates.
 * Flows that touch state after an await take a Life from Alive() first and check it after each
 * suspension, returning quietly once it reports false. Results end in viewModel_ setters and
 * CertificatesChanged, whose loadedCertificatesChanged signal lets the list reread
 * LoadedCertificateRows and CertificateDisplayNames. companyNames_ caches company names across
 * loads, so each company is looked up only once.
 */
#include "agent/ui/ShellFlows.h"

#include <QObject>
#include <algorithm>
#include <iostream>
#include <set>

#include "agent/app/AgentSession.h"
#include "agent/storage/TextEncoding.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/ErrorText.h"
#include "agent/ui/SessionBindings.h"

namespace zentrika::ui {
ShellFlows::ShellFlows(agent::AgentSession& session, IShellView& view, std::string defaultCompanyId)
    : session_(session), view_(view), defaultCompanyId_(std::move(defaultCompanyId)) {}

ShellFlows::~ShellFlows() = default;

// ---------------------------------------------------------------- busy guard

QCoro::Task<> ShellFlows::RunBusyAsync(std::function<QCoro::Task<>()> action) {
    if (shellState_.IsBusy()) co_return;  // a second request while one runs is ignored
    // Set before the first suspension, so a second request arriving during the await sees it.
    shellState_.SetIsBusy(true);
    const Life alive = Alive();
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag is cleared only while the owner still lives and the flag is still set; a failure is
    // rethrown only afterwards, so a throwing action cannot leave the shell busy.
    if (!alive.token.expired() && shellState_.IsBusy()) shellState_.SetIsBusy(false);
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- session

void ShellFlows::UpdateTokenStatus() {
    const auto token = session_.CurrentToken();
    // A token whose access token is blank counts as signed out.
    const bool loggedIn = token && !agent::IsBlank(token->AccessToken.view());
    viewModel_.SetIsLoggedIn(loggedIn);
    viewModel_.SetTokenStatus(
        std::string(loggedIn ? MainWindowViewModel::kSignedIn : MainWindowViewModel::kSignedOut));
}

QCoro::Task<> ShellFlows::UpdateCurrentUserStatusAsync() {
    const Life alive = Alive();
    const auto token = session_.CurrentToken();
    // Without a usable token, the user line is cleared without asking the service.
    if (!token || agent::IsBlank(token->AccessToken.view())) {
        viewModel_.ApplyUserStatus(std::nullopt);
        co_return;
    }
    std::optional<std::string> email;
    try {
        auto info = co_await Await(session_.CurrentUserInfoAsync());
        if (info) email = info->Email;
    } catch (...) {
        email.reset();  // the user line says "no disponible"; nothing else is reported
    }
    // After a failure, email is empty and the user line shows no address.
    if (alive) viewModel_.ApplyUserStatus(email);
}

QCoro::Task<> ShellFlows::TryRestoreSessionAsync() {
    const Life alive = Alive();
    const char* message = nullptr;
    bool restored = false;
    try {
        const agent::RestoreOutcome outcome = co_await Await(session_.RestoreSavedSessionAsync());
        // Outcomes: Refused shows kRestoreRefused and does not resume; an exception shows
        // kRestoreFailed; any other outcome except Restored stays silent and also does not resume.
        if (outcome == agent::RestoreOutcome::Refused) message = kRestoreRefused;
        restored = outcome == agent::RestoreOutcome::Restored;
    } catch (...) {
        message = kRestoreFailed;
    }
    if (!alive) co_return;
    if (message) {
        // The message comes before the status lines update; alive is checked again because the
        // message box was awaited.
        co_await view_.ShowMessageAsync(kSignInTitle, message);
        if (!alive) co_return;
    }
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
    // Only a restored session resumes the certificates.
    if (!alive || !restored) co_return;
    co_await ResumeLoadedCertificatesAsync();
}

QCoro::Task<> ShellFlows::ResumeLoadedCertificatesAsync() {
    // A restored session with a remembered master password serves the keys of the last loaded
    // set at once, without the user opening a dialog (the agent starts with the desktop
    // session). Nothing remembered: nothing happens; a failure leaves the load to the user.
    const Life alive = Alive();
    std::size_t loaded = 0;
    try {
        loaded = (co_await Await(session_.ResumeLoadedCertificatesAsync())).size();
    } catch (...) {
        // A failure is only written to stderr: no message box, and the status line stays as it
        // was.
        std::cerr << "zentrika-client: " << ErrorText(std::current_exception()) << std::endl;
        co_return;
    }
    // With zero certificates resumed, the status line is left untouched.
    if (!alive || loaded == 0) co_return;
    viewModel_.ApplyCertificateStatus(static_cast<int>(loaded));
    CertificatesChanged();
    co_await RefreshCompanyNamesAsync();
}

QCoro::Task<> ShellFlows::ShowLoginDialogAsync() {
    const Life alive = Alive();
    // A cancelled or failed sign-in answers false, and nothing is updated.
    const bool signedIn = co_await view_.SignInAsync(SignInOperationFor(session_));
    if (!alive || !signedIn) co_return;
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
}

QCoro::Task<> ShellFlows::LogoutAsync() {
    const Life alive = Alive();
    // An exception from sign-out leaves this coroutine before any status line changes.
    co_await Await(session_.SignOutAsync());
    if (!alive) co_return;
    UpdateTokenStatus();
    // After sign-out, the user line and the certificate count both go to their empty values.
    viewModel_.SetUserEmail(std::string(MainWindowViewModel::kNoUser));
    viewModel_.ApplyCertificateStatus(0);
    CertificatesChanged();
}

QCoro::Task<bool> ShellFlows::EnsureTokenValidForCertificateApiAsync() {
    // Fast path: a valid token needs no Life and no suspension.
    if (session_.HasValidToken()) co_return true;
    const Life alive = Alive();
    const agent::RestoreOutcome outcome = co_await Await(session_.RestoreSavedSessionAsync());
    if (!alive) co_return false;
    // Not restored, whether refused or otherwise, opens sign-in; its answer is not used here,
    // because the final HasValidToken decides.
    if (outcome != agent::RestoreOutcome::Restored) {
        co_await ShowLoginDialogAsync();
        if (!alive) co_return false;
    }
    // Both lines follow the session on every way out (a refused refresh signs out).
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
    if (!alive) co_return false;
    co_return session_.HasValidToken();
}

QCoro::Task<bool> ShellFlows::PromptMasterPasswordAsync() {
    const Life alive = Alive();
    // The entry lives in this frame as a SecretString only: its text is in one wiped heap
    // block, handed on to the session by a move that copies no byte.
    std::optional<MasterPasswordEntry> entry =
        co_await view_.AskMasterPasswordAsync(MasterPasswordOperationsFor(session_));
    if (!alive) co_return false;
    // No entry means the dialog closed without accepting.
    if (!entry) {
        co_await view_.ShowMessageAsync(kMasterPasswordTitle, kMasterPasswordMissing);
        co_return false;
    }
    // Remember is copied before the entry's password is moved out.
    const bool remember = entry->Remember;
    QFuture<bool> unlock = session_.UnlockAsync(std::move(entry->MasterPassword), remember);
    // Destroys the moved-from entry before the suspension, so the frame holds nothing of it while
    // the unlock runs.
    entry.reset();
    const bool unlocked = co_await Await(std::move(unlock));
    if (!alive) co_return false;
    if (unlocked) co_return true;
    // A false unlock means the session refused the password.
    co_await view_.ShowMessageAsync(kMasterPasswordTitle, kMasterPasswordInvalid);
    co_return false;
}

// ---------------------------------------------------------------- certificates

QCoro::Task<> ShellFlows::LoadCertificatesAsync() {
    co_await LoadCertificatesCoreAsync();
}

// Zero still loaded gives the "not loaded" line; 3 still loaded gives kCertificatesPrefix, then
// "3", then a note that the loaded ones keep working.
std::string ShellFlows::FailedLoadStatus(std::size_t stillLoaded) {
    if (stillLoaded == 0) return "Certificados no cargados: la carga no se pudo completar.";
    return std::string(MainWindowViewModel::kCertificatesPrefix) + std::to_string(stillLoaded) +
           ". La carga no se pudo completar; los certificados cargados siguen funcionando.";
}

QCoro::Task<> ShellFlows::LoadCertificatesCoreAsync() {
    const Life alive = Alive();
    // The checks run in order: signed in, master password, usable token, selection; each can end
    // the flow with its own message or silently.
    if (!viewModel_.IsLoggedIn()) {
        co_await view_.ShowMessageAsync(kErrorTitle, kNotSignedInForLoad);
        co_return;
    }
    // Prompts only when the session has no master password. On refusal, a second message follows
    // the one PromptMasterPasswordAsync has already shown.
    if (!session_.HasMasterPassword()) {
        const bool unlocked = co_await PromptMasterPasswordAsync();
        if (!alive) co_return;
        if (!unlocked) {
            co_await view_.ShowMessageAsync(kMasterPasswordTitle, kLoadNeedsMasterPassword);
            co_return;
        }
    }
    const bool tokenUsable = co_await EnsureTokenValidForCertificateApiAsync();
    if (!alive || !tokenUsable) co_return;

    std::string failure;
    try {
        std::vector<SelectableCertificate> selection =
            co_await ShowCertificateSelectionDialogAsync();
        // An empty selection, cancelled or with nothing chosen, changes nothing.
        if (!alive || selection.empty()) co_return;
        // The session fetches and reads every public part before it touches the loaded set, and
        // puts the earlier set back when anything fails.
        const auto loaded = co_await Await(session_.LoadCertificatesAsync(std::move(selection)));
        if (!alive) co_return;
        viewModel_.ApplyCertificateStatus(static_cast<int>(loaded.size()));
        CertificatesChanged();
        // Looks up names only for companies new to the cache.
        co_await RefreshCompanyNamesAsync();
        co_return;
    } catch (...) {
        // Errors from the snapshot, the selection dialog and the load all end here.
        failure = ErrorText(std::current_exception());
    }
    if (!alive) co_return;
    // The earlier set is still loaded and serving: the line keeps saying so.
    viewModel_.SetCertificateStatus(FailedLoadStatus(session_.LoadedCertificates().size()));
    CertificatesChanged();
    co_await view_.ShowMessageAsync(kLoadFailedTitle, failure);
}

QCoro::Task<std::vector<SelectableCertificate>> ShellFlows::ShowCertificateSelectionDialogAsync() {
    const Life alive = Alive();
    std::set<std::string> loadedIds;
    for (const auto& certificate : session_.LoadedCertificates()) loadedIds.insert(certificate->Id);
    std::vector<SelectableCertificate> preselected;
    // The snapshot is fetched only when something is loaded; otherwise the dialog opens with
    // nothing preselected.
    if (!loadedIds.empty()) {
        // The service's current records of the loaded certificates (one company request and one
        // own-certificates request per company); one it no longer lists is not preselected.
        for (auto& certificate : co_await Await(session_.CertificateSnapshotAsync()))
            if (loadedIds.count(certificate->Id) != 0)
                preselected.push_back(std::move(certificate));
        if (!alive) co_return {};
    }
    std::vector<SelectableCertificate> chosen = co_await view_.ChooseCertificatesAsync(
        CertificateQueriesFor(session_), std::move(preselected));
    if (!alive) co_return {};
    co_return chosen;
}

QCoro::Task<> ShellFlows::ShowLoadedCertificatesDialogAsync() {
    const Life alive = Alive();
    std::vector<LoadedCertificateItem> items;
    for (const auto& certificate : session_.LoadedCertificates()) {
        // Null entries and blank Ids are not offered for removal.
        if (!certificate || agent::IsBlank(certificate->Id)) continue;
        items.push_back({certificate->Id, certificate->CommonName, certificate->Alias});
    }
    // With nothing listed, a message is shown instead of the dialog.
    if (items.empty()) {
        co_await view_.ShowMessageAsync(kLoadedTitle, kNothingLoaded);
        co_return;
    }
    std::vector<std::string> toRemove =
        co_await view_.ChooseCertificatesToRemoveAsync(std::move(items));
    if (!alive || toRemove.empty()) co_return;
    // The session answers the count left, which becomes the status.
    const std::size_t remaining =
        co_await Await(session_.RemoveCertificatesAsync(std::move(toRemove)));
    if (!alive) co_return;
    viewModel_.ApplyCertificateStatus(static_cast<int>(remaining));
    CertificatesChanged();
}

QCoro::Task<> ShellFlows::RefreshCompanyNamesAsync() {
    bool missing = false;
    // When every loaded certificate's CompanyId is already cached, no request is made.
    for (const auto& certificate : session_.LoadedCertificates())
        if (companyNames_.count(certificate->CompanyId) == 0) missing = true;
    if (!missing) co_return;
    const Life alive = Alive();
    try {
        auto companies = co_await Await(session_.CompaniesAsync());
        if (!alive) co_return;
        // Blank names are not cached, so those companies keep showing their Id.
        for (const auto& company : companies)
            if (!agent::IsBlank(company.Name)) companyNames_[company.Id] = company.Name;
    } catch (...) {
        co_return;  // the list shows the company's Id until a later load finds the name
    }
    // Reached only after a successful fetch, so the list rereads its rows with the new names.
    CertificatesChanged();
}

std::unordered_map<std::string, std::string> ShellFlows::CertificateDisplayNames() const {
    // Each Id maps to its CommonName, or else its Alias; with both blank there is no entry, and
    // emplace keeps the first name when an Id repeats.
    std::unordered_map<std::string, std::string> names;
    for (const auto& certificate : session_.LoadedCertificates()) {
        if (!certificate) continue;
        if (!agent::IsBlank(certificate->CommonName)) {
            names.emplace(certificate->Id, certificate->CommonName);
        } else if (!agent::IsBlank(certificate->Alias)) {
            names.emplace(certificate->Id, certificate->Alias);
        }
    }
    return names;
}

std::string ShellFlows::OperationText(agent::KeyActivityKind operation) {
    switch (operation) {
        case agent::KeyActivityKind::PublicKey:
            return "Clave pública";
        case agent::KeyActivityKind::Signature:
            return "Firma";
        case agent::KeyActivityKind::Decryption:
            return "Descifrado";
    }
    // An enumerator not listed above gets an empty string.
    return {};
}

std::string ShellFlows::OutcomeText(agent::KeyActivityOutcome outcome) {
    switch (outcome) {
        case agent::KeyActivityOutcome::Served:
            return "Completada";
        case agent::KeyActivityOutcome::Refused:
            return "Rechazada";
        case agent::KeyActivityOutcome::Failed:
            return "Falló";
    }
    return {};
}

void ShellFlows::CertificatesChanged() {
    Q_EMIT loadedCertificatesChanged();
}

std::vector<LoadedCertificateRow> ShellFlows::LoadedCertificateRows(
    std::chrono::system_clock::time_point now) const {
    std::vector<LoadedCertificateRow> rows;
    for (const auto& certificate : session_.LoadedCertificates()) {
        if (!certificate) continue;
        LoadedCertificateRow row;
        row.Id = certificate->Id;
        row.CommonName = certificate->CommonName;
        row.Alias = certificate->Alias;
        const auto name = companyNames_.find(certificate->CompanyId);
        // Uses the cached company name, or the raw CompanyId when the name is unknown.
        row.Company = name != companyNames_.end() ? name->second : certificate->CompanyId;
        row.Kind = certificate->Kind;
        // Cast to the clock's own duration so it compares directly with now.
        row.Expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            certificate->ExpirationDate.UtcInstant());
        // An expiry exactly at now is Expired, and one exactly kExpiringSoon after now is
        // ExpiringSoon; a later expiry keeps State's default.
        if (row.Expires <= now) {
            row.State = LoadedCertificateRow::Expiry::Expired;
        } else if (row.Expires - now <= kExpiringSoon) {
            row.State = LoadedCertificateRow::Expiry::ExpiringSoon;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zentrika::ui
