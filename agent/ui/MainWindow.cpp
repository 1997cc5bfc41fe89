/*
 * Builds the agent's main window over ShellFlows and keeps it in step with the flows' state. The
 * constructor routes the view model's four request signals through RunRequestAsync, which reports
 * escaping errors and then returns keyboard focus. It also ties the view model, the busy flag, the
 * loaded certificates and the session's activity log to the labels, buttons, busy cover and two
 * tables. The first WindowActivate creates the tray icon, places the window and starts one guarded
 * session restore. Closing runs CloseDown once; the IShellView methods keep their heap dialogs in
 * QPointers so that a close during an await is noticed.
 */
#include "agent/ui/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>

#include "agent/ui/AppIcon.h"
#include "agent/ui/DialogSupport.h"
#include "agent/ui/ErrorText.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "agent/ui/LoginDialog.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "agent/ui/SystemTrayIcon.h"
#include "ui_MainWindow.h"

namespace zentrika::ui {
namespace {

// Passes the length explicitly, so a view that has no terminating null converts exactly as given.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Every kind other than CompanyUser shows the company label.
QString KindText(agent::CertificateKind kind) {
    return kind == agent::CertificateKind::CompanyUser ? QStringLiteral("Usuario")
                                                       : QString::fromUtf8("Compañía");
}

// Formats the expiry in local time as day/month/year, then adds a note for the expired and
// expiring-soon states; a Valid row gets the bare date.
QString ExpiryText(const LoadedCertificateRow& row) {
    const QString date =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(row.Expires.time_since_epoch())
                .count())
            .toLocalTime()
            .toString(QStringLiteral("dd/MM/yyyy"));
    // A Valid state, or any value outside the three enumerators, falls through to the bare date
    // below.
    switch (row.State) {
        case LoadedCertificateRow::Expiry::Expired:
            return date + QStringLiteral(" (vencido)");
        case LoadedCertificateRow::Expiry::ExpiringSoon:
            return date + QStringLiteral(" (vence pronto)");
        case LoadedCertificateRow::Expiry::Valid:
            break;
    }
    return date;
}

// Leaves out ItemIsEditable, so cells can be selected but not edited; the table owns the item once
// setItem receives it.
QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

// ShellFlows receives this window as its IShellView; the cast picks the private base, which is
// reachable only inside the class.
MainWindow::MainWindow(agent::AgentSession& session, std::string defaultCompanyId, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      flows_(std::make_unique<ShellFlows>(session, static_cast<IShellView&>(*this),
                                          std::move(defaultCompanyId))) {
    ui_->setupUi(this);
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(AppIcon());
    // BuildContent needs the widgets that setupUi has just created.
    BuildContent();

    MainWindowViewModel* viewModel = &flows_->ViewModel();
    // Each request passes its flow and the button that asked for it, so focus can return to that
    // button when the flow ends.
    const auto request = [this](QPushButton* origin, std::function<QCoro::Task<>()> flow) {
        RunRequestAsync(std::move(flow), origin);
    };
    connect(viewModel, &MainWindowViewModel::openLoginRequested, this, [this, request] {
        request(ui_->OpenLoginButton, [this] {
            return flows_->RunBusyAsync([this] { return flows_->ShowLoginDialogAsync(); });
        });
    });
    connect(viewModel, &MainWindowViewModel::loadCertificatesRequested, this, [this, request] {
        request(ui_->GetCertificatesButton, [this] {
            return flows_->RunBusyAsync([this] { return flows_->LoadCertificatesAsync(); });
        });
    });
    // Unlike the other three requests, this one is not wrapped in RunBusyAsync here.
    connect(viewModel, &MainWindowViewModel::showLoadedCertificatesRequested, this,
            [this, request] {
                request(ui_->ShowLoadedCertificatesButton,
                        [this] { return flows_->ShowLoadedCertificatesDialogAsync(); });
            });
    connect(viewModel, &MainWindowViewModel::logoutRequested, this, [this, request] {
        request(ui_->LogoutButton,
                [this] { return flows_->RunBusyAsync([this] { return flows_->LogoutAsync(); }); });
    });
    // Any of the four state signals re-reads every line, because ApplyViewModelState sets them
    // all.
    for (auto changed : {&MainWindowViewModel::tokenStatusChanged, &MainWindowViewModel::userEmailChanged,
                         &MainWindowViewModel::certificateStatusChanged,
                         &MainWindowViewModel::isLoggedInChanged})
        connect(viewModel, changed, this, &MainWindow::ApplyViewModelState);
    // The signal's bool argument is dropped; ApplyShellState reads IsBusy itself.
    connect(&flows_->Shell(), &ShellState::isBusyChanged, this, &MainWindow::ApplyShellState);
    connect(flows_.get(), &ShellFlows::loadedCertificatesChanged, this, [this] {
        RefreshCertificatesTable();
        RefreshActivityTable();  // the certificates' names
    });
    // The initial view model and busy values were set before these connections, so they are
    // applied once by hand.
    ApplyViewModelState();
    ApplyShellState();
    RefreshCertificatesTable();
    RefreshActivityTable();

    // Recorded on the pipe server's threads; shown on this one, a burst of operations in one
    // refresh of the list.
    activityRefresh_.setSingleShot(true);
    activityRefresh_.setInterval(kActivityRefreshDelay);
    connect(&activityRefresh_, &QTimer::timeout, this, [this] {
        // After closing down, a pending timeout no longer touches the tables.
        if (!closedDown_) RefreshActivityTable();
    });
    // Queued, so the handler runs on this window's thread. A running timer is not restarted:
    // changes at 0, 30 and 80 ms give one refresh at 100 ms, and a change at 120 ms starts another
    // wait.
    connect(
        &session.Activity(), &agent::ActivityLog::changed, this,
        [this] {
            if (!activityRefresh_.isActive()) activityRefresh_.start();
        },
        Qt::QueuedConnection);
    // The service ended the session (a refused renewal): the lines follow at once.
    connect(
        &session, &agent::AgentSession::sessionEnded, this,
        [this] {
            // Refreshes the token, user and certificate lines and the table right away, unless the
            // window has already closed down.
            if (closedDown_) return;
            flows_->UpdateTokenStatus();
            flows_->UpdateCurrentUserStatusAsync();
            RefreshCertificatesTable();
        },
        Qt::QueuedConnection);
}

// When closeEvent has already run, closedDown_ turns this into a no-op; otherwise it cleans up a
// window that was destroyed without being closed.
MainWindow::~MainWindow() {
    CloseDown();
}

void MainWindow::BuildContent() {
    QFont headingFont = ui_->headingLabel->font();
    // Enlarges the heading; for example, a 9-point font becomes 14.4 points.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
    headingFont.setBold(true);
    ui_->headingLabel->setFont(headingFont);

    MainWindowViewModel* viewModel = &flows_->ViewModel();
    // The buttons only call view model slots, which emit the request signals the constructor
    // routes back to the flows.
    connect(ui_->OpenLoginButton, &QPushButton::clicked, viewModel, &MainWindowViewModel::OpenLogin);
    connect(ui_->GetCertificatesButton, &QPushButton::clicked, viewModel,
            &MainWindowViewModel::LoadCertificates);
    connect(ui_->ShowLoadedCertificatesButton, &QPushButton::clicked, viewModel,
            &MainWindowViewModel::ShowLoadedCertificates);
    connect(ui_->LogoutButton, &QPushButton::clicked, viewModel, &MainWindowViewModel::Logout);

    // The tray menu's two actions from the keyboard: hiding into the notification area (whose
    // icon brings the window back) and leaving the program.
    addAction(ui_->hideToTrayAction);
    addAction(ui_->exitAction);
    // The tray icon must exist first, since HideToTray returns without one.
    connect(ui_->hideToTrayAction, &QAction::triggered, this, [this] {
        EnsureWindowInterop();
        HideToTray();
    });
    connect(ui_->exitAction, &QAction::triggered, this, [this] { ExitApplication(); });

    // Columns fit their contents and the last column takes the remaining width.
    for (QTableWidget* table : {ui_->certificatesTable, ui_->activityTable}) {
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->horizontalHeader()->setStretchLastSection(true);
        table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    }
    // The activity list's texts come from other programs: one line a row, no row measured.
    // (The log keeps them bounded, so the columns fit what it holds.)
    ui_->activityTable->setWordWrap(false);
    // Fixed row heights replace the ResizeToContents the loop above set for this table.
    ui_->activityTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    // Covers the content while a guarded flow runs.
    busyOverlay_ = new QWidget(ui_->centralWidget);
    busyOverlay_->setObjectName(QStringLiteral("BusyOverlay"));
    busyOverlay_->setAttribute(Qt::WA_StyledBackground);
    busyOverlay_->setStyleSheet(
        QStringLiteral("#BusyOverlay { background: rgba(255, 255, 255, 170); }"));
    auto* overlayLayout = new QVBoxLayout(busyOverlay_);
    auto* ring = new QProgressBar(busyOverlay_);
    ring->setObjectName(QStringLiteral("BusyRing"));
    ring->setTextVisible(false);
    // A fixed 240-pixel bar, centred by the layout below.
    ring->setFixedWidth(240);
    ring->setAccessibleName(QString::fromUtf8(kBusyName));
    busyRing_ = ring;
    overlayLayout->addWidget(ring, 0, Qt::AlignCenter);
    busyOverlay_->hide();
    // Keyboard focus starts on the sign-in button.
    ui_->OpenLoginButton->setFocus();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Keeps the cover matching the central area, because no layout manages it.
    busyOverlay_->setGeometry(ui_->centralWidget->rect());
}

void MainWindow::ApplyViewModelState() {
    const MainWindowViewModel& viewModel = flows_->ViewModel();
    ui_->TokenStatusText->setText(Q(viewModel.TokenStatus()));
    ui_->UserText->setText(Q(viewModel.UserEmail()));
    ui_->CertificateStatusText->setText(Q(viewModel.CertificateStatus()));
    // Only one of sign-in and sign-out is visible, chosen by IsLoggedIn.
    ui_->OpenLoginButton->setVisible(!viewModel.IsLoggedIn());
    ui_->LogoutButton->setVisible(viewModel.IsLoggedIn());
}

void MainWindow::ApplyShellState() {
    const bool busy = flows_->Shell().IsBusy();
    ui_->OpenLoginButton->setEnabled(!busy);
    ui_->GetCertificatesButton->setEnabled(!busy);
    ui_->ShowLoadedCertificatesButton->setEnabled(!busy);
    // The logout button stays enabled: a logout asked while busy is ignored by the busy guard.
    busyOverlay_->setVisible(busy);
    // Raised so that it lies above every sibling in the central widget.
    if (busy) busyOverlay_->raise();
    static_cast<QProgressBar*>(busyRing_)->setRange(0, busy ? 0 : 1);  // an empty range animates
}

// Rebuilds every row from a fresh copy: setRowCount drops surplus rows, and setItem replaces each
// cell's previous item.
void MainWindow::RefreshCertificatesTable() {
    QTableWidget* table = ui_->certificatesTable;
    const std::vector<LoadedCertificateRow> rows = flows_->LoadedCertificateRows();
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const LoadedCertificateRow& row = rows[static_cast<std::size_t>(r)];
        table->setItem(r, 0, Cell(Q(row.CommonName)));
        table->setItem(r, 1, Cell(Q(row.Alias)));
        table->setItem(r, 2, Cell(Q(row.Company)));
        table->setItem(r, 3, Cell(KindText(row.Kind)));
        QTableWidgetItem* expiry = Cell(ExpiryText(row));
        // Expired dates are shown in red and expiring ones in amber; both are also made bold
        // below.
        if (row.State == LoadedCertificateRow::Expiry::Expired) {
            expiry->setForeground(QColor(0xB0, 0x00, 0x20));
        } else if (row.State == LoadedCertificateRow::Expiry::ExpiringSoon) {
            expiry->setForeground(QColor(0x9A, 0x5B, 0x00));
        }
        if (row.State != LoadedCertificateRow::Expiry::Valid) {
            QFont bold = expiry->font();
            bold.setBold(true);
            expiry->setFont(bold);
        }
        table->setItem(r, 4, expiry);
    }
}

void MainWindow::RefreshActivityTable() {
    QTableWidget* table = ui_->activityTable;
    const std::vector<agent::KeyActivity> recent =
        flows_->Session().Activity().Recent();  // newest first
    // Maps a certificate key to its display name; an activity whose key is not in the map shows
    // the raw key.
    const auto names = flows_->CertificateDisplayNames();
    table->setRowCount(static_cast<int>(recent.size()));
    for (int r = 0; r < static_cast<int>(recent.size()); ++r) {
        const agent::KeyActivity& activity = recent[static_cast<std::size_t>(r)];
        const QString time =
            QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               activity.time.time_since_epoch())
                                               .count())
                .toLocalTime()
                .toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        table->setItem(r, 0, Cell(time));
        table->setItem(
            r, 1,
            Cell(activity.program.empty() ? QStringLiteral("(desconocido)") : Q(activity.program)));
        const auto name = names.find(activity.certificate);
        table->setItem(r, 2, Cell(Q(name != names.end() ? name->second : activity.certificate)));
        table->setItem(r, 3, Cell(Q(ShellFlows::OperationText(activity.operation))));
        QTableWidgetItem* outcome = Cell(Q(ShellFlows::OutcomeText(activity.outcome)));
        // Every outcome other than Served is shown in red.
        if (activity.outcome != agent::KeyActivityOutcome::Served)
            outcome->setForeground(QColor(0xB0, 0x00, 0x20));
        table->setItem(r, 4, outcome);
    }
}

// ---------------------------------------------------------------- activation, tray, closing

bool MainWindow::event(QEvent* event) {
    // Runs on every activation; the base class still handles the event.
    if (event->type() == QEvent::WindowActivate) OnActivated();
    return QMainWindow::event(event);
}

// Ensures the interop on every activation, which is a no-op after the first. The flag is set
// before the restore starts, so a second activation during the restore cannot start another; with
// no origin, focus goes to the first enabled action.
void MainWindow::OnActivated() {
    if (closedDown_) return;
    EnsureWindowInterop();
    if (restoreStarted_) return;
    restoreStarted_ = true;
    RunRequestAsync(
        [this] {
            return flows_->RunBusyAsync([this] { return flows_->TryRestoreSessionAsync(); });
        },
        nullptr);
}

void MainWindow::EnsureWindowInterop() {
    // The closedDown_ check keeps a tray icon from being recreated after CloseDown has reset it.
    if (interopReady_ || closedDown_) return;
    trayIcon_ = std::make_unique<SystemTrayIcon>(
        QString::fromUtf8(kTitle), [this] { RestoreFromTray(); }, [this] { ExitApplication(); });
    // Centred in the work area of the window's screen, its origin included, frame inside.
    PlaceInWorkArea(this, QSize(kWidth, kHeight));
    interopReady_ = true;
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Only state changes matter here, and only before closing down.
    if (event->type() != QEvent::WindowStateChange || closedDown_) return;
    // Acts only when a tray icon exists, is not already shown and the window is minimised.
    if (trayIcon_ && !trayIcon_->IsShown() && isMinimized()) {
        // After the state change has been handled: hiding from inside it confuses the
        // window manager's view of the window.
        QTimer::singleShot(0, this, [this] {
            // Checks the conditions again, because the window may have been restored or closed
            // before this runs.
            if (!closedDown_ && isMinimized() && trayIcon_ && !trayIcon_->IsShown()) HideToTray();
        });
    }
}

void MainWindow::HideToTray() {
    if (!trayIcon_ || closedDown_) return;
    // The icon first: without a notification area the window stays as it is instead of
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
    // showNormal clears the minimised state; the icon is hidden only after the window is back.
    showNormal();
    raise();
    activateWindow();
    trayIcon_->Hide();
}

void MainWindow::ExitApplication() {
    // close() leads to closeEvent, which runs CloseDown.
    if (trayIcon_) trayIcon_->Hide();
    close();
}

// Always accepts, so a close cannot be refused; closedDown is emitted after the clean-up.
void MainWindow::closeEvent(QCloseEvent* event) {
    CloseDown();
    event->accept();
    emit closedDown();
}

void MainWindow::CloseDown() {
    // The flag makes the clean-up run once, whether it comes from closeEvent or the destructor.
    if (closedDown_) return;
    closedDown_ = true;
    // Stopped first, so flows resumed by the rejections below find themselves stopped.
    flows_->Stop();
    // The windows and dialogs still open are rejected first (the certificate windows answer
    // nothing chosen) and the flows waiting on them find themselves stopped, so nothing resumes
    // after the clean-up.
    for (auto* dialog : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) dialog->reject();
    // Disposes the icon before releasing it, and leaves trayIcon_ null afterwards.
    if (trayIcon_) trayIcon_->Dispose();
    trayIcon_.reset();
    // Stops the pipe server, removes the provider-bound certificates from the store and clears
    // the services; the remembered session stays on disk. Closing also runs from the destructor,
    // so a failure (an entry the store would not remove) is told and closing goes on.
    try {
        flows_->Session().Shutdown();
    } catch (...) {
        // Reports the failure on standard error with the program's prefix, and closing goes on.
        std::cerr << "zentrika-client: " << ErrorText(std::current_exception()) << std::endl;
    }
}

// ---------------------------------------------------------------- requests and focus

QCoro::Task<> MainWindow::RunRequestAsync(std::function<QCoro::Task<>()> flow, QWidget* origin) {
    // The window and the origin control may be deleted while the flow is awaited, so both are held
    // in QPointers.
    QPointer<MainWindow> self(this);
    QPointer<QWidget> from(origin);
    std::string message;
    bool failed = false;
    try {
        co_await flow();
    } catch (...) {
        // The message is kept and shown after the try, because co_await cannot appear inside a
        // handler.
        message = ErrorText(std::current_exception());
        failed = true;
    }
    // Nothing is shown once the window is gone or has closed down.
    if (!self || self->closedDown_) co_return;
    if (failed) {
        co_await self->ShowMessageAsync("Error", message);
        // The message dialog is awaited too, so the window is checked again after it.
        if (!self || self->closedDown_) co_return;
    }
    // from is null if the origin was deleted; ReturnFocus then falls back to the list below.
    self->ReturnFocus(from);
}

void MainWindow::ReturnFocus(QWidget* origin) {
    // Never the logout button by default: one more key press there signs the user out.
    if (flows_->Shell().IsBusy()) return;
    // While busy no control takes focus; otherwise the origin keeps it if it is still visible and
    // enabled.
    if (origin && origin->isVisible() && origin->isEnabled()) {
        origin->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The fallback order is sign-in, load, then show; the logout button is never picked.
    for (QWidget* candidate : {static_cast<QWidget*>(ui_->OpenLoginButton),
                               static_cast<QWidget*>(ui_->GetCertificatesButton),
                               static_cast<QWidget*>(ui_->ShowLoadedCertificatesButton)}) {
        if (candidate->isVisible() && candidate->isEnabled()) {
            candidate->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// ---------------------------------------------------------------- what the flows show

QCoro::Task<> MainWindow::ShowMessageAsync(std::string title, std::string message) {
    // Nothing is shown after the window has closed down.
    if (closedDown_) co_return;
    co_await ui::ShowMessageAsync(this, Q(title), Q(message));
}

QCoro::Task<bool> MainWindow::SignInAsync(SignInOperation signIn) {
    QPointer<MainWindow> self(this);
    // On the heap: the window may close (and delete its children) while the dialog is open.
    QPointer<LoginDialog> dialog = new LoginDialog(flows_->DefaultCompanyId(), this);
    // RunSignInLoopAsync receives the dialog's QPointer, so it can see the dialog go away.
    const bool signedIn = co_await RunSignInLoopAsync(dialog, std::move(signIn));
    if (dialog) dialog->deleteLater();
    // Reports false if the window was destroyed meanwhile, even after a successful sign-in.
    co_return self&& signedIn;
}

QCoro::Task<std::optional<MasterPasswordEntry>> MainWindow::AskMasterPasswordAsync(
    MasterPasswordOperations operations) {
    QPointer<MainWindow> self(this);
    QPointer<MasterPasswordDialog> dialog = new MasterPasswordDialog(std::move(operations), this);
    const bool accepted = co_await dialog->ShowAsync();
    std::optional<MasterPasswordEntry> entry;
    // An entry is returned only when the window and the dialog both survive and the dialog was
    // accepted with an accepted result; otherwise it is nullopt.
    if (self && dialog && accepted && dialog->Result() && dialog->Result()->Accepted) {
        entry.emplace();
        entry->MasterPassword = dialog->Result()->MasterPassword;
        entry->Remember = dialog->Result()->RememberMasterPassword;
    }
    if (dialog) dialog->deleteLater();  // the dialog's own copy goes with it
    co_return entry;
}

QCoro::Task<std::vector<SelectableCertificate>> MainWindow::ChooseCertificatesAsync(
    CertificateQueries queries, std::vector<SelectableCertificate> preselected) {
    QPointer<CertificateSelectionDialog> window =
        new CertificateSelectionDialog(std::move(queries), preselected, this);
    // CloseDown rejects this window, and the result then completes empty.
    std::vector<SelectableCertificate> chosen = co_await window->ShowAsync();
    // Deletes the window only if it still exists, and does so later rather than at once.
    if (window) window->deleteLater();
    co_return chosen;
}

QCoro::Task<std::vector<std::string>> MainWindow::ChooseCertificatesToRemoveAsync(
    std::vector<LoadedCertificateItem> items) {
    QPointer<LoadedCertificatesDialog> window =
        new LoadedCertificatesDialog(std::move(items), this);
    // Completes empty when CloseDown rejects the window.
    std::vector<std::string> toRemove = co_await window->ShowAsync();
    if (window) window->deleteLater();
    co_return toRemove;
}

}  // namespace zentrika::ui
