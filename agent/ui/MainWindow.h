#pragma once

// The agent's main window: the session, user and certificate lines, the four actions (sign in,
// load certificates, show loaded certificates, sign out), the loaded certificates with their
// expiry, the recent key activity, a busy cover while a flow runs, the saved-session restore on
// first activation, the notification-area icon when minimised, and the clean-up when it
// closes. The run's AgentSession is the program's: the window is handed it and runs the user
// flows (ShellFlows) against it, showing their dialogs and messages (IShellView).

#include <qcoro/qcorotask.h>

#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/AgentSession.h"
#include "agent/ui/ShellFlows.h"

class QAction;

namespace Ui {
class MainWindow;
}

namespace zentrika::ui {

class SystemTrayIcon;

class MainWindow : public QMainWindow, private IShellView {
    Q_OBJECT
public:
    // `session` outlives the window; closing the window shuts it down. `defaultCompanyId`
    // prefills the sign-in dialog's company.
    MainWindow(agent::AgentSession& session, std::string defaultCompanyId,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    agent::AgentSession& Session() { return flows_->Session(); }
    ShellFlows& Flows() { return *flows_; }
    MainWindowViewModel& ViewModel() { return flows_->ViewModel(); }
    ShellState& Shell() { return flows_->Shell(); }
    // Created on the first activation; null before and after closing.
    SystemTrayIcon* TrayIcon() const { return trayIcon_.get(); }
    // True once the window closed and cleaned up.
    bool IsClosedDown() const { return closedDown_; }

    // ---- Notification area
    void HideToTray();
    void RestoreFromTray();
    void ExitApplication();

    static constexpr int kWidth = 960;
    static constexpr int kHeight = 620;
    static constexpr const char* kTitle = "Zentrika Client";
    static constexpr const char* kBusyName = "Operación en curso";

Q_SIGNALS:
    // The window closed and cleaned up: the program ends.
    void closedDown();

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // IShellView
    QCoro::Task<> ShowMessageAsync(std::string title, std::string message) override;
    QCoro::Task<bool> SignInAsync(SignInOperation signIn) override;
    QCoro::Task<std::optional<MasterPasswordEntry>> AskMasterPasswordAsync(
        MasterPasswordOperations operations) override;
    QCoro::Task<std::vector<SelectableCertificate>> ChooseCertificatesAsync(
        CertificateQueries queries, std::vector<SelectableCertificate> preselected) override;
    QCoro::Task<std::vector<std::string>> ChooseCertificatesToRemoveAsync(
        std::vector<LoadedCertificateItem> items) override;

    void BuildContent();
    void OnActivated();
    void EnsureWindowInterop();
    void ApplyViewModelState();
    void ApplyShellState();
    void RefreshCertificatesTable();
    void RefreshActivityTable();
    // Runs a request's flow; an error escaping it is shown rather than lost. Afterwards the
    // keyboard focus goes back to `origin` (the control that asked), or the first enabled
    // action when that one is gone.
    QCoro::Task<> RunRequestAsync(std::function<QCoro::Task<>()> flow, QWidget* origin);
    void ReturnFocus(QWidget* origin);
    // Closes the certificate windows and dialogs still open (their results complete empty),
    // disposes the tray icon and shuts the session down. Runs once.
    void CloseDown();

    std::unique_ptr<Ui::MainWindow> ui_;
    std::unique_ptr<ShellFlows> flows_;
    std::unique_ptr<SystemTrayIcon> trayIcon_;
    QWidget* busyOverlay_ = nullptr;
    QWidget* busyRing_ = nullptr;
    // How long the activity list waits after an operation for the ones that follow it.
    static constexpr std::chrono::milliseconds kActivityRefreshDelay{100};
    QTimer activityRefresh_;
    bool interopReady_ = false;
    bool restoreStarted_ = false;
    bool closedDown_ = false;
};

}  // namespace zentrika::ui
