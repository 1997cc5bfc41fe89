#pragma once

// The agent's user flows, apart from any window: the saved-session restore, the sign-in loop,
// the master password prompt, loading, showing and removing certificates, and signing out.
// They run on the UI thread against the run's AgentSession (owned by the program, never by
// the window) and keep the main window's displayed state (MainWindowViewModel, ShellState)
// current. What the user sees and answers (the login dialog, the master password dialog, the
// certificate windows, message boxes) goes through an IShellView, so every flow runs without a
// display against a stand-in view.

#include <qcoro/qcorotask.h>

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/app/ActivityLog.h"
#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "agent/ui/MainWindowViewModel.h"
#include "agent/ui/MasterPasswordViewModel.h"
#include "agent/ui/SignInFlow.h"
#include "platform/SecretString.h"

namespace zentrika::agent {
class AgentSession;
}

namespace zentrika::ui {

// What the master password prompt answered when the user accepted it.
struct MasterPasswordEntry {
    SecretString MasterPassword;
    bool Remember = false;
};

// What the flows show and ask. Every call runs on the UI thread; a view that went away
// completes its pending calls as cancelled (false, none, empty).
class IShellView {
public:
    virtual ~IShellView() = default;
    // A modal message with one "Aceptar" button; completes when dismissed.
    virtual QCoro::Task<> ShowMessageAsync(std::string title, std::string message) = 0;
    // Shows one login dialog until `signIn` succeeds for an accepted form (true) or the user
    // cancels (false). After a refused sign-in the same dialog shows again with the error in
    // its status line and every entry kept.
    virtual QCoro::Task<bool> SignInAsync(SignInOperation signIn) = 0;
    // The master password dialog; none when it was cancelled or closed.
    virtual QCoro::Task<std::optional<MasterPasswordEntry>> AskMasterPasswordAsync(
        MasterPasswordOperations operations) = 0;
    // The certificate selection window; the chosen certificates, empty on cancel or close.
    virtual QCoro::Task<std::vector<SelectableCertificate>> ChooseCertificatesAsync(
        CertificateQueries queries, std::vector<SelectableCertificate> preselected) = 0;
    // The loaded certificates window; the Ids chosen for removal, empty on close.
    virtual QCoro::Task<std::vector<std::string>> ChooseCertificatesToRemoveAsync(
        std::vector<LoadedCertificateItem> items) = 0;
};

// One loaded certificate as the main window lists it.
struct LoadedCertificateRow {
    enum class Expiry { Valid, ExpiringSoon, Expired };
    std::string Id;
    std::string CommonName;
    std::string Alias;
    std::string Company;  // the company's name, or its Id while the name is not known
    agent::CertificateKind Kind = agent::CertificateKind::Company;
    std::chrono::system_clock::time_point Expires;
    Expiry State = Expiry::Valid;
};

class ShellFlows : public QObject {
    Q_OBJECT
public:
    // The session outlives the flows (the program builds it before the window and shuts it
    // down after); `view` outlives them too.
    ShellFlows(agent::AgentSession& session, IShellView& view, std::string defaultCompanyId);
    ~ShellFlows();
    ShellFlows(const ShellFlows&) = delete;
    ShellFlows& operator=(const ShellFlows&) = delete;

    MainWindowViewModel& ViewModel() { return viewModel_; }
    ShellState& Shell() { return shellState_; }
    agent::AgentSession& Session() { return session_; }
    const std::string& DefaultCompanyId() const { return defaultCompanyId_; }

    // The flows end: those waiting on the view finish without touching anything afterwards.
    void Stop() { stopped_ = true; }
    bool IsStopped() const { return stopped_; }

    // Runs `action` unless another guarded flow runs; the busy flag is cleared on every way out
    // and an error of the action reaches the caller.
    QCoro::Task<> RunBusyAsync(std::function<QCoro::Task<>()> action);
    QCoro::Task<> TryRestoreSessionAsync();
    // After a restored session: the remembered master password and loaded set (see AgentSession).
    QCoro::Task<> ResumeLoadedCertificatesAsync();
    QCoro::Task<> ShowLoginDialogAsync();
    QCoro::Task<> LogoutAsync();
    QCoro::Task<bool> EnsureTokenValidForCertificateApiAsync();
    QCoro::Task<bool> PromptMasterPasswordAsync();
    void UpdateTokenStatus();
    QCoro::Task<> UpdateCurrentUserStatusAsync();
    QCoro::Task<> LoadCertificatesAsync();
    QCoro::Task<> LoadCertificatesCoreAsync();
    QCoro::Task<std::vector<SelectableCertificate>> ShowCertificateSelectionDialogAsync();
    QCoro::Task<> ShowLoadedCertificatesDialogAsync();

    // The loaded certificates, in load order, marked against `now`: expired, or expiring
    // within kExpiringSoon.
    std::vector<LoadedCertificateRow> LoadedCertificateRows(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    static constexpr std::chrono::hours kExpiringSoon{24 * 30};

    // The names the loaded certificates are shown by (the common name, else the alias), by key
    // name; a certificate with neither is left out.
    std::unordered_map<std::string, std::string> CertificateDisplayNames() const;
    // The texts of the activity list.
    static std::string OperationText(agent::KeyActivityKind operation);
    static std::string OutcomeText(agent::KeyActivityOutcome outcome);

    // The status line after a load that failed: the certificates loaded before stay loaded
    // and keep working, and the line says so.
    static std::string FailedLoadStatus(std::size_t stillLoaded);

    static constexpr const char* kSignInTitle = "Inicio de sesión";
    static constexpr const char* kRestoreRefused = "No se ha podido iniciar sesión.";
    static constexpr const char* kRestoreFailed = "Ha ocurrido un error al iniciar sesión.";
    static constexpr const char* kMasterPasswordTitle = "Contraseña maestra requerida";
    static constexpr const char* kMasterPasswordMissing =
        "Debe ingresar una contraseña maestra para continuar.";
    static constexpr const char* kMasterPasswordInvalid = "La contraseña maestra no es valida.";
    static constexpr const char* kErrorTitle = "Error";
    static constexpr const char* kNotSignedInForLoad =
        "No se ha iniciado sesión para poder cargar sus certificados.";
    static constexpr const char* kLoadNeedsMasterPassword =
        "No se puede cargar los certificados sin una contraseña maestra valida.";
    static constexpr const char* kLoadFailedTitle = "Error obteniendo certificados";
    static constexpr const char* kLoadedTitle = "Certificados cargados";
    static constexpr const char* kNothingLoaded = "No hay certificados cargados.";

Q_SIGNALS:
    // The loaded set or the company names behind it changed.
    void loadedCertificatesChanged();

private:
    // A flow resumed after a wait goes on only while the flows exist and were not stopped.
    struct Life {
        std::weak_ptr<int> token;
        ShellFlows* flows;
        explicit operator bool() const { return !token.expired() && !flows->stopped_; }
    };
    Life Alive() const { return {life_, const_cast<ShellFlows*>(this)}; }
    // Looks up the names of the loaded certificates' companies (once per company known);
    // a failure leaves the Ids shown.
    QCoro::Task<> RefreshCompanyNamesAsync();
    void CertificatesChanged();

    agent::AgentSession& session_;
    IShellView& view_;
    std::string defaultCompanyId_;
    MainWindowViewModel viewModel_;
    ShellState shellState_;
    std::map<std::string, std::string> companyNames_;
    bool stopped_ = false;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace zentrika::ui
