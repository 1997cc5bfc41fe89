#pragma once

// The agent's main window: the session, user and certificate lines, the four actions (sign in,
// load certificates, show loaded certificates, sign out), a busy cover while a flow runs, the
// saved-session restore on first activation, the notification-area icon when minimised, and the
// clean-up when it closes. It owns the agent's session for the run (the pipe server starts with
// the window) and reaches the core only through it.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "agent/app/AgentSession.h"
#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/Event.h"
#include "agent/ui/MainWindowViewModel.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zentrika::ui {

class SystemTrayIcon;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the session from `options` and starts its pipe server; failures reach the caller.
    // `defaultCompanyId` prefills the sign-in dialog's company.
    MainWindow(agent::AgentSessionOptions options, std::string defaultCompanyId,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    agent::AgentSession& Session() { return *session_; }
    MainWindowViewModel& ViewModel() { return viewModel_; }
    ShellState& Shell() { return shellState_; }
    // Created on the first activation; null before and after closing.
    SystemTrayIcon* TrayIcon() const { return trayIcon_.get(); }
    // True once the window closed and cleaned up.
    bool IsClosedDown() const { return closedDown_; }

    // ---- Flows (UI thread)
    // Runs `action` unless another guarded flow runs; the busy flag is cleared on every way out
    // and an error of the action reaches the caller.
    QCoro::Task<> RunBusyAsync(std::function<QCoro::Task<>()> action);
    QCoro::Task<> TryRestoreSessionAsync();
    // After a restored session: the remembered master password and loaded set (see AgentSession).
    QCoro::Task<> ResumeLoadedCertificatesAsync();
    // One login dialog until the user signs in or cancels.
    QCoro::Task<> ShowLoginDialogAsync();
    QCoro::Task<> LogoutAsync();
    QCoro::Task<bool> EnsureTokenValidForCertificateApiAsync();
    QCoro::Task<bool> PromptMasterPasswordAsync();
    void UpdateTokenStatus();
    QCoro::Task<> UpdateCurrentUserStatusAsync();

    // ---- Certificate flows
    QCoro::Task<> LoadCertificatesAsync();
    QCoro::Task<> LoadCertificatesCoreAsync();
    QCoro::Task<std::vector<SelectableCertificate>> ShowCertificateSelectionDialogAsync();
    QCoro::Task<> ShowLoadedCertificatesDialogAsync();

    // ---- Notification area
    void HideToTray();
    void RestoreFromTray();
    void ExitApplication();

    static constexpr int kWidth = 960;
    static constexpr int kHeight = 620;
    static constexpr const char* kTitle = "Zentrika Client";

Q_SIGNALS:
    // The window closed and cleaned up: the program ends.
    void closedDown();

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildContent();
    void OnActivated();
    void EnsureWindowInterop();
    void ApplyViewModelState();
    void ApplyShellState();
    // Runs a request's flow; an error escaping it is shown rather than lost.
    QCoro::Task<> RunRequestAsync(std::function<QCoro::Task<>()> flow);
    QCoro::Task<> ShowMessageAsync(const QString& title, const QString& message);
    // Closes the certificate windows and dialogs still open (their results complete empty),
    // disposes the tray icon and shuts the session down. Runs once.
    void CloseDown();
    // A flow resumed after a wait goes on only while this holds.
    static bool Alive(const QPointer<MainWindow>& self) { return self && !self->closedDown_; }

    MainWindowViewModel viewModel_;
    ShellState shellState_;
    std::unique_ptr<agent::AgentSession> session_;
    std::string defaultCompanyId_;
    std::unique_ptr<SystemTrayIcon> trayIcon_;
    bool interopReady_ = false;
    bool restoreStarted_ = false;
    bool closedDown_ = false;

    QLabel* tokenStatusLabel_ = nullptr;
    QLabel* userLabel_ = nullptr;
    QLabel* certificateStatusLabel_ = nullptr;
    QPushButton* getCertificatesButton_ = nullptr;
    QPushButton* openLoginButton_ = nullptr;
    QPushButton* logoutButton_ = nullptr;
    QPushButton* showLoadedCertificatesButton_ = nullptr;
    QWidget* busyOverlay_ = nullptr;
    QProgressBar* busyRing_ = nullptr;

    std::vector<Subscription> subscriptions_;
};

}  // namespace zentrika::ui
