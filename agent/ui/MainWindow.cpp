#include "agent/ui/MainWindow.h"

#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <set>

#include "agent/ui/AppIcon.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/DialogSupport.h"
#include "agent/ui/ErrorText.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "agent/ui/LoginDialog.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "agent/ui/SessionBindings.h"
#include "agent/ui/SignInFlow.h"
#include "agent/ui/SystemTrayIcon.h"

namespace zentrika::ui {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

bool IsBlankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

constexpr const char* kSignInTitle = "Inicio de sesión";
constexpr const char* kRestoreRefused = "No se ha podido iniciar sesión.";
constexpr const char* kRestoreFailed = "Ha ocurrido un error al iniciar sesión.";
constexpr const char* kMasterPasswordTitle = "Contraseña maestra requerida";
constexpr const char* kMasterPasswordMissing = "Debe ingresar una contraseña maestra para continuar.";
constexpr const char* kMasterPasswordInvalid = "La contraseña maestra no es valida.";
constexpr const char* kNotSignedInForLoad = "No se ha iniciado sesión para poder cargar sus certificados.";
constexpr const char* kLoadNeedsMasterPassword =
    "No se puede cargar los certificados sin una contraseña maestra valida.";
constexpr const char* kLoadFailedStatus = "Error cargando certificados: ";
constexpr const char* kLoadFailedTitle = "Error obteniendo certificados";
constexpr const char* kLoadedTitle = "Certificados cargados";
constexpr const char* kNothingLoaded = "No hay certificados cargados.";

}  // namespace

MainWindow::MainWindow(agent::AgentSessionOptions options, std::string defaultCompanyId, QWidget* parent)
    : QWidget(parent), defaultCompanyId_(std::move(defaultCompanyId)) {
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(AppIcon());
    BuildContent();

    subscriptions_.push_back(viewModel_.RequestOpenLogin.Subscribe([this](const auto&) {
        RunRequestAsync([this] { return RunBusyAsync([this] { return ShowLoginDialogAsync(); }); });
    }));
    subscriptions_.push_back(viewModel_.RequestLoadCertificates.Subscribe([this](const auto&) {
        RunRequestAsync([this] { return RunBusyAsync([this] { return LoadCertificatesAsync(); }); });
    }));
    subscriptions_.push_back(viewModel_.RequestShowLoadedCertificates.Subscribe([this](const auto&) {
        RunRequestAsync([this] { return ShowLoadedCertificatesDialogAsync(); });
    }));
    subscriptions_.push_back(viewModel_.RequestLogout.Subscribe([this](const auto&) {
        RunRequestAsync([this] { return RunBusyAsync([this] { return LogoutAsync(); }); });
    }));
    subscriptions_.push_back(viewModel_.PropertyChanged.Subscribe([this](const auto&...) { ApplyViewModelState(); }));
    subscriptions_.push_back(shellState_.PropertyChanged.Subscribe([this](const auto&...) { ApplyShellState(); }));
    ApplyViewModelState();
    ApplyShellState();

    session_ = std::make_unique<agent::AgentSession>(std::move(options));
    // The service ended the session (a refused renewal): the lines follow at once.
    connect(session_.get(), &agent::AgentSession::sessionEnded, this, [this] {
        if (closedDown_) return;
        UpdateTokenStatus();
        UpdateCurrentUserStatusAsync();
    }, Qt::QueuedConnection);
    session_->StartPipeServer();
}

MainWindow::~MainWindow() {
    CloseDown();
}

void MainWindow::BuildContent() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(12);

    auto* heading = new QLabel(QString::fromUtf8(kTitle), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.8);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    layout->addWidget(heading);

    const auto makeLine = [this, layout](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
        return label;
    };
    tokenStatusLabel_ = makeLine("TokenStatusText");
    userLabel_ = makeLine("UserText");
    certificateStatusLabel_ = makeLine("CertificateStatusText");
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    const auto makeButton = [this, buttons](const char* name, const char* text, RelayCommand& command) {
        auto* button = new QPushButton(QString::fromUtf8(text), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoDefault(false);
        button->setMinimumHeight(36);
        connect(button, &QPushButton::clicked, this, [&command] { command.Execute(); });
        buttons->addWidget(button);
        return button;
    };
    openLoginButton_ = makeButton("OpenLoginButton", "Iniciar sesión", viewModel_.OpenLoginCommand);
    getCertificatesButton_ =
        makeButton("GetCertificatesButton", "Cargar certificados", viewModel_.LoadCertificatesCommand);
    showLoadedCertificatesButton_ = makeButton("ShowLoadedCertificatesButton", "Ver certificados cargados",
                                               viewModel_.ShowLoadedCertificatesCommand);
    logoutButton_ = makeButton("LogoutButton", "Cerrar sesión", viewModel_.LogoutCommand);
    layout->addLayout(buttons);

    // Covers the content while a guarded flow runs.
    busyOverlay_ = new QWidget(this);
    busyOverlay_->setObjectName(QStringLiteral("BusyOverlay"));
    busyOverlay_->setAttribute(Qt::WA_StyledBackground);
    busyOverlay_->setStyleSheet(QStringLiteral("#BusyOverlay { background: rgba(255, 255, 255, 170); }"));
    auto* overlayLayout = new QVBoxLayout(busyOverlay_);
    busyRing_ = new QProgressBar(busyOverlay_);
    busyRing_->setObjectName(QStringLiteral("BusyRing"));
    busyRing_->setTextVisible(false);
    busyRing_->setFixedWidth(240);
    overlayLayout->addWidget(busyRing_, 0, Qt::AlignCenter);
    busyOverlay_->hide();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    busyOverlay_->setGeometry(rect());
}

void MainWindow::ApplyViewModelState() {
    tokenStatusLabel_->setText(Q(viewModel_.TokenStatus()));
    userLabel_->setText(Q(viewModel_.UserEmail()));
    certificateStatusLabel_->setText(Q(viewModel_.CertificateStatus()));
    openLoginButton_->setVisible(!viewModel_.IsLoggedIn());
    logoutButton_->setVisible(viewModel_.IsLoggedIn());
}

void MainWindow::ApplyShellState() {
    const bool busy = shellState_.IsBusy();
    openLoginButton_->setEnabled(!busy);
    getCertificatesButton_->setEnabled(!busy);
    showLoadedCertificatesButton_->setEnabled(!busy);
    // The logout button stays enabled: a logout asked while busy is ignored by the busy guard.
    busyOverlay_->setVisible(busy);
    if (busy) busyOverlay_->raise();
    busyRing_->setRange(0, busy ? 0 : 1);  // an empty range animates
}

// ---------------------------------------------------------------- activation, tray, closing

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) OnActivated();
    return QWidget::event(event);
}

void MainWindow::OnActivated() {
    if (closedDown_) return;
    EnsureWindowInterop();
    if (restoreStarted_) return;
    restoreStarted_ = true;
    RunRequestAsync([this] { return RunBusyAsync([this] { return TryRestoreSessionAsync(); }); });
}

void MainWindow::EnsureWindowInterop() {
    if (interopReady_) return;
    trayIcon_ = std::make_unique<SystemTrayIcon>(
        QString::fromUtf8(kTitle), [this] { RestoreFromTray(); }, [this] { ExitApplication(); });
    // Centred in the work area of the window's screen, its origin included, frame inside.
    PlaceInWorkArea(this, QSize(kWidth, kHeight));
    interopReady_ = true;
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || closedDown_) return;
    if (trayIcon_ && !trayIcon_->IsShown() && isMinimized()) {
        // After the state change has been handled: hiding from inside it confuses the
        // window manager's view of the window.
        QTimer::singleShot(0, this, [this] {
            if (!closedDown_ && isMinimized() && trayIcon_ && !trayIcon_->IsShown()) HideToTray();
        });
    }
}

void MainWindow::HideToTray() {
    if (!trayIcon_ || closedDown_) return;
    // The icon first: without a notification area the window stays minimised instead of
    // leaving the user with neither a window nor an icon.
    try {
        trayIcon_->Show();
    } catch (...) {
        return;
    }
    hide();
}

void MainWindow::RestoreFromTray() {
    if (!trayIcon_ || closedDown_) return;
    showNormal();
    raise();
    activateWindow();
    trayIcon_->Hide();
}

void MainWindow::ExitApplication() {
    if (trayIcon_) trayIcon_->Hide();
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    CloseDown();
    event->accept();
    emit closedDown();
}

void MainWindow::CloseDown() {
    if (closedDown_) return;
    closedDown_ = true;
    // The certificate windows and dialogs close first: their results complete empty and the
    // flows waiting on them find the window closed down, so nothing resumes after the clean-up.
    for (auto* window : findChildren<CertificateSelectionDialog*>(Qt::FindDirectChildrenOnly)) window->close();
    for (auto* window : findChildren<LoadedCertificatesDialog*>(Qt::FindDirectChildrenOnly)) window->close();
    for (auto* dialog : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) dialog->reject();
    if (trayIcon_) trayIcon_->Dispose();
    trayIcon_.reset();
    // Stops the pipe server, removes the provider-bound certificates from the store and clears
    // the services; the remembered session stays on disk. Closing also runs from the destructor,
    // so a failure (an entry the store would not remove) is told and closing goes on.
    if (!session_) return;
    try {
        session_->Shutdown();
    } catch (...) {
        std::cerr << "zentrika-client: " << ErrorText(std::current_exception()) << std::endl;
    }
}

// ---------------------------------------------------------------- helpers

QCoro::Task<> MainWindow::RunBusyAsync(std::function<QCoro::Task<>()> action) {
    if (shellState_.IsBusy() || closedDown_) co_return;
    QPointer<MainWindow> self(this);
    shellState_.SetIsBusy(true);
    std::exception_ptr error;
    try {
        co_await action();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && self->shellState_.IsBusy()) self->shellState_.SetIsBusy(false);
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> MainWindow::RunRequestAsync(std::function<QCoro::Task<>()> flow) {
    QPointer<MainWindow> self(this);
    std::string message;
    try {
        co_await flow();
        co_return;
    } catch (...) {
        message = ErrorText(std::current_exception());
    }
    if (Alive(self)) co_await self->ShowMessageAsync(QStringLiteral("Error"), Q(message));
}

QCoro::Task<> MainWindow::ShowMessageAsync(const QString& title, const QString& message) {
    if (closedDown_) co_return;
    co_await ui::ShowMessageAsync(this, title, message);
}

// ---------------------------------------------------------------- session flows

void MainWindow::UpdateTokenStatus() {
    const auto token = session_->CurrentToken();
    const bool loggedIn = token && !IsBlankText(token->AccessToken.view());
    viewModel_.SetIsLoggedIn(loggedIn);
    viewModel_.SetTokenStatus(std::string(loggedIn ? MainWindowViewModel::kSignedIn
                                                   : MainWindowViewModel::kSignedOut));
}

QCoro::Task<> MainWindow::UpdateCurrentUserStatusAsync() {
    QPointer<MainWindow> self(this);
    const auto token = session_->CurrentToken();
    if (!token || IsBlankText(token->AccessToken.view())) {
        viewModel_.ApplyUserStatus(std::nullopt);
        co_return;
    }
    std::optional<std::string> email;
    try {
        auto info = co_await Await(session_->CurrentUserInfoAsync());
        if (info) email = info->Email;
    } catch (...) {
        email.reset();  // the user line says "no disponible"; nothing else is reported
    }
    if (Alive(self)) self->viewModel_.ApplyUserStatus(email);
}

QCoro::Task<> MainWindow::TryRestoreSessionAsync() {
    QPointer<MainWindow> self(this);
    const char* message = nullptr;
    bool restored = false;
    try {
        const agent::RestoreOutcome outcome = co_await Await(session_->RestoreSavedSessionAsync());
        if (outcome == agent::RestoreOutcome::Refused) message = kRestoreRefused;
        restored = outcome == agent::RestoreOutcome::Restored;
    } catch (...) {
        message = kRestoreFailed;
    }
    if (!Alive(self)) co_return;
    if (message) {
        co_await ShowMessageAsync(QString::fromUtf8(kSignInTitle), QString::fromUtf8(message));
        if (!Alive(self)) co_return;
    }
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
    if (!Alive(self) || !restored) co_return;
    co_await self->ResumeLoadedCertificatesAsync();
}

QCoro::Task<> MainWindow::ResumeLoadedCertificatesAsync() {
    // A restored session with a remembered master password serves the keys of the last loaded
    // set at once, without the user opening a dialog (the agent starts with the desktop
    // session). Nothing remembered: nothing happens; a failure leaves the load to the user.
    QPointer<MainWindow> self(this);
    std::size_t loaded = 0;
    try {
        loaded = (co_await Await(session_->ResumeLoadedCertificatesAsync())).size();
    } catch (...) {
        std::cerr << "zentrika-client: " << ErrorText(std::current_exception()) << std::endl;
        co_return;
    }
    if (Alive(self) && loaded > 0) self->viewModel_.ApplyCertificateStatus(static_cast<int>(loaded));
}

QCoro::Task<> MainWindow::ShowLoginDialogAsync() {
    QPointer<MainWindow> self(this);
    // On the heap: the window may close (and delete its children) while the dialog is open.
    QPointer<LoginDialog> dialog = new LoginDialog(defaultCompanyId_, this);
    const bool signedIn = co_await RunSignInLoopAsync(dialog, SignInOperationFor(*session_));
    if (dialog) dialog->deleteLater();
    if (!Alive(self) || !signedIn) co_return;
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
}

QCoro::Task<> MainWindow::LogoutAsync() {
    QPointer<MainWindow> self(this);
    co_await Await(session_->SignOutAsync());
    if (!Alive(self)) co_return;
    UpdateTokenStatus();
    viewModel_.SetUserEmail(std::string(MainWindowViewModel::kNoUser));
    viewModel_.ApplyCertificateStatus(0);
}

QCoro::Task<bool> MainWindow::EnsureTokenValidForCertificateApiAsync() {
    if (session_->HasValidToken()) co_return true;
    QPointer<MainWindow> self(this);
    const agent::RestoreOutcome outcome = co_await Await(session_->RestoreSavedSessionAsync());
    if (!Alive(self)) co_return false;
    if (outcome != agent::RestoreOutcome::Restored) {
        co_await ShowLoginDialogAsync();
        if (!Alive(self)) co_return false;
    }
    // Both lines follow the session on every way out (a refused refresh signs out).
    UpdateTokenStatus();
    co_await UpdateCurrentUserStatusAsync();
    if (!Alive(self)) co_return false;
    co_return session_->HasValidToken();
}

QCoro::Task<bool> MainWindow::PromptMasterPasswordAsync() {
    QPointer<MainWindow> self(this);
    QPointer<MasterPasswordDialog> dialog =
        new MasterPasswordDialog(MasterPasswordOperationsFor(*session_), this);
    const bool accepted = co_await dialog->ShowAsync();
    if (!Alive(self) || !dialog) {
        if (dialog) dialog->deleteLater();
        co_return false;
    }
    std::optional<std::string> password;
    bool remember = false;
    if (accepted && dialog->Result() && dialog->Result()->Accepted) {
        // UnlockAsync wipes its copy.
        password = std::string(dialog->Result()->MasterPassword.view());
        remember = dialog->Result()->RememberMasterPassword;
    }
    dialog->deleteLater();  // the dialog's own copy goes with it
    if (!password) {
        co_await ShowMessageAsync(QString::fromUtf8(kMasterPasswordTitle), QString::fromUtf8(kMasterPasswordMissing));
        co_return false;
    }
    const bool unlocked = co_await Await(session_->UnlockAsync(std::move(*password), remember));
    if (!Alive(self)) co_return false;
    if (unlocked) co_return true;
    co_await ShowMessageAsync(QString::fromUtf8(kMasterPasswordTitle), QString::fromUtf8(kMasterPasswordInvalid));
    co_return false;
}

// ---------------------------------------------------------------- certificate flows

QCoro::Task<> MainWindow::LoadCertificatesAsync() {
    co_await LoadCertificatesCoreAsync();
}

QCoro::Task<> MainWindow::LoadCertificatesCoreAsync() {
    QPointer<MainWindow> self(this);
    if (!viewModel_.IsLoggedIn()) {
        co_await ShowMessageAsync(QStringLiteral("Error"), QString::fromUtf8(kNotSignedInForLoad));
        co_return;
    }
    if (!session_->HasMasterPassword()) {
        const bool unlocked = co_await PromptMasterPasswordAsync();
        if (!Alive(self)) co_return;
        if (!unlocked) {
            co_await ShowMessageAsync(QString::fromUtf8(kMasterPasswordTitle),
                                      QString::fromUtf8(kLoadNeedsMasterPassword));
            co_return;
        }
    }
    const bool tokenUsable = co_await EnsureTokenValidForCertificateApiAsync();
    if (!Alive(self) || !tokenUsable) co_return;

    std::string failure;
    try {
        std::vector<SelectableCertificate> selection = co_await ShowCertificateSelectionDialogAsync();
        if (!Alive(self) || selection.empty()) co_return;
        // The session fetches and reads every public part before it touches the loaded set, and
        // puts the earlier set back when anything fails.
        const auto loaded = co_await Await(session_->LoadCertificatesAsync(std::move(selection)));
        if (!Alive(self)) co_return;
        viewModel_.ApplyCertificateStatus(static_cast<int>(loaded.size()));
        co_return;
    } catch (...) {
        failure = ErrorText(std::current_exception());
    }
    if (!Alive(self)) co_return;
    viewModel_.SetCertificateStatus(kLoadFailedStatus + failure);
    co_await ShowMessageAsync(QString::fromUtf8(kLoadFailedTitle), Q(failure));
}

QCoro::Task<std::vector<SelectableCertificate>> MainWindow::ShowCertificateSelectionDialogAsync() {
    QPointer<MainWindow> self(this);
    std::set<std::string> loadedIds;
    for (const auto& certificate : session_->LoadedCertificates()) loadedIds.insert(certificate->Id);
    std::vector<SelectableCertificate> preselected;
    if (!loadedIds.empty()) {
        // The service's current records of the loaded certificates (one company request and one
        // own-certificates request per company); one it no longer lists is not preselected.
        for (auto& certificate : co_await Await(session_->CertificateSnapshotAsync()))
            if (loadedIds.count(certificate->Id) != 0) preselected.push_back(std::move(certificate));
        if (!Alive(self)) co_return {};
    }
    QPointer<CertificateSelectionDialog> window =
        new CertificateSelectionDialog(CertificateQueriesFor(*session_), preselected, this);
    std::vector<SelectableCertificate> chosen = co_await window->ShowAsync();
    if (window) window->deleteLater();
    if (!Alive(self)) co_return {};
    co_return chosen;
}

QCoro::Task<> MainWindow::ShowLoadedCertificatesDialogAsync() {
    QPointer<MainWindow> self(this);
    std::vector<LoadedCertificateItem> items;
    for (const auto& certificate : session_->LoadedCertificates()) {
        if (!certificate || IsBlankText(certificate->Id)) continue;
        items.push_back({certificate->Id, certificate->CommonName, certificate->Alias});
    }
    if (items.empty()) {
        co_await ShowMessageAsync(QString::fromUtf8(kLoadedTitle), QString::fromUtf8(kNothingLoaded));
        co_return;
    }
    QPointer<LoadedCertificatesDialog> window = new LoadedCertificatesDialog(std::move(items), this);
    std::vector<std::string> toRemove = co_await window->ShowAsync();
    if (window) window->deleteLater();
    if (!Alive(self) || toRemove.empty()) co_return;
    const std::size_t remaining = co_await Await(session_->RemoveCertificatesAsync(std::move(toRemove)));
    if (!Alive(self)) co_return;
    viewModel_.ApplyCertificateStatus(static_cast<int>(remaining));
}

}  // namespace zentrika::ui
