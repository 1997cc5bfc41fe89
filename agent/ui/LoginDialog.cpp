/*
 * Binds the sign-in form to a LoginViewModel in both directions: edits and check boxes push values
 * into the view model, and each of its change signals reapplies the whole model state to the
 * widgets through ApplyViewModelState. Login and cancel, whether from buttons, Enter, Escape or
 * reject, go through the view model, whose closeRequested reaches HandleRequestClose, which stores
 * the request and ends the dialog. The applying_ flag keeps ApplyViewModelState from re-entering
 * itself and keeps the password it writes from being read back.
 */
#include "agent/ui/LoginDialog.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPointer>

#include "agent/ui/DialogSupport.h"
#include "agent/ui/SecretField.h"
#include "ui_LoginDialog.h"

namespace zentrika::ui {

namespace {
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

LoginDialog::LoginDialog(std::string defaultCompanyId, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::LoginDialog>()),
      viewModel_(std::make_unique<LoginViewModel>(std::move(defaultCompanyId))) {
    ui_->setupUi(this);
    setModal(true);
    // The label owns the effect; ApplyViewModelState dims it while the identity provider is used.
    ui_->passwordLabel->setGraphicsEffect(new QGraphicsOpacityEffect(ui_->passwordLabel));

    LoginViewModel* vm = viewModel_.get();
    connect(vm, &LoginViewModel::closeRequested, this, &LoginDialog::HandleRequestClose);
    // Any property change leads to a full reapplication of the state, not just the changed field.
    for (auto changed : {&LoginViewModel::userNameChanged, &LoginViewModel::passwordChanged,
                         &LoginViewModel::companyIdChanged, &LoginViewModel::statusMessageChanged,
                         &LoginViewModel::usesCompanyIdentityProviderChanged,
                         &LoginViewModel::rememberCredentialsChanged})
        connect(vm, changed, this, &LoginDialog::ApplyViewModelState);

    connect(ui_->userNameEdit, &QLineEdit::textChanged, this,
            [this](const QString& text) { viewModel_->SetUserName(text.toStdString()); });
    connect(ui_->passwordEdit, &QLineEdit::textChanged, this, [this] { OnPasswordChanged(); });
    connect(ui_->companyIdEdit, &QLineEdit::textChanged, this,
            [this](const QString& text) { viewModel_->SetCompanyId(text.toStdString()); });
    connect(ui_->identityProviderCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        viewModel_->SetUsesCompanyIdentityProvider(state == Qt::Checked);
    });
    connect(ui_->rememberCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        viewModel_->SetRememberCredentials(state == Qt::Checked);
    });
    // The buttons reach the view model directly; the dialog reacts only when closeRequested comes
    // back.
    connect(ui_->loginButton, &QPushButton::clicked, vm, &LoginViewModel::ExecuteLogin);
    connect(ui_->cancelButton, &QPushButton::clicked, vm, &LoginViewModel::ExecuteCancel);

    ApplyViewModelState();
}

LoginDialog::~LoginDialog() {
    // The box keeps the password while the dialog lives (a refused sign-in is tried again);
    // its own buffer is overwritten when the dialog goes, as a QString is never wiped.
    ui_->passwordEdit->blockSignals(true);
    WipeSecretField(ui_->passwordEdit);
}

QCoro::Task<bool> LoginDialog::ShowAsync() {
    // A result left from an earlier showing must never be reported for this one.
    loginRequest_.reset();
    wasAccepted_ = false;
    QPointer<LoginDialog> self(this);
    // The result code is ignored; wasAccepted_, set by HandleRequestClose, decides, and is read
    // only while the dialog still exists.
    co_await ShowDialogAsync(this);
    co_return self && self->wasAccepted_;
}

void LoginDialog::reject() {
    // When closeRequested has a receiver, cancel has already ended the dialog through
    // HandleRequestClose, so it is no longer visible and the base reject is skipped.
    viewModel_->ExecuteCancel();
    if (isVisible()) QDialog::reject();  // nobody listened: close anyway
}

void LoginDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // Enter validates through the view model instead of pressing a default button; an invalid
    // entry only sets the status text and leaves the dialog open.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        viewModel_->ExecuteLogin();
        return;
    case Qt::Key_Escape:
        event->accept();
        viewModel_->ExecuteCancel();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void LoginDialog::showEvent(QShowEvent* event) {
    // Runs on every show, before the base handling, so a dialog shown again after a failed sign-in
    // is centred anew.
    CentreInWorkArea(this, parentWidget());
    QDialog::showEvent(event);
}

void LoginDialog::HandleRequestClose(const LoginDialogCloseRequest& request) {
    // Stored before done(), so LoginRequest() and WasAccepted() hold this result when ShowAsync
    // resumes; done() is called directly because the overridden reject would go back through
    // ExecuteCancel.
    loginRequest_ = request.Request;
    wasAccepted_ = request.Accepted;
    // Every entry stays, the password too: a refused sign-in shows the dialog again as the
    // user left it. The view model's copy is wiped when the dialog goes.
    QDialog::done(request.Accepted ? QDialog::Accepted : QDialog::Rejected);
}

void LoginDialog::OnPasswordChanged() {
    // Skipped while ApplyViewModelState writes the box, so the model's own value is not read back
    // into it.
    if (applying_) return;
    SecretString password = ReadSecret(ui_->passwordEdit);
    viewModel_->SetPassword(password.view());
}

void LoginDialog::ApplyViewModelState() {
    if (applying_) return;
    applying_ = true;
    const LoginViewModel& vm = *viewModel_;
    // Only differing texts are set, so the box being typed in does not have its text replaced by
    // its own echo.
    if (ui_->userNameEdit->text() != FromUtf8(vm.UserName())) ui_->userNameEdit->setText(FromUtf8(vm.UserName()));
    if (ui_->companyIdEdit->text() != FromUtf8(vm.CompanyId())) ui_->companyIdEdit->setText(FromUtf8(vm.CompanyId()));
    WriteSecret(ui_->passwordEdit, vm.Password());
    ui_->identityProviderCheckBox->setChecked(vm.UsesCompanyIdentityProvider());
    ui_->rememberCheckBox->setChecked(vm.RememberCredentials());
    static_cast<QGraphicsOpacityEffect*>(ui_->passwordLabel->graphicsEffect())
        ->setOpacity(vm.UsesCompanyIdentityProvider() ? 0.6 : 1.0);
    ui_->passwordEdit->setEnabled(vm.IsPasswordEnabled());
    ui_->companyIdLabel->setVisible(vm.IsCompanyIdVisible());
    ui_->companyIdEdit->setVisible(vm.IsCompanyIdVisible());
    ShowStatusText(ui_->statusLabel, FromUtf8(vm.StatusMessage()));
    applying_ = false;
    // Resized after the flag is cleared and only while visible, so a shown or hidden company row
    // or a longer status reshapes the open dialog.
    if (isVisible()) adjustSize();
}

}  // namespace zentrika::ui
