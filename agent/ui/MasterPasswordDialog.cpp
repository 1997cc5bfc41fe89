/*
 * Binds the master password dialog's widgets to a shared view model in both directions, and turns
 * the view model's close request into the dialog's result. Edits and clicks call into the view
 * model. Each of its change signals redraws the whole dialog through ApplyViewModelState, which
 * applying_ guards so the box's own textChanged during a write does not echo back. A close request
 * is kept as Result, the password is wiped from the box and the view model, and the dialog
 * finishes. ShowAsync clears the earlier outcome before each showing.
 */
#include "agent/ui/MasterPasswordDialog.h"

#include <QPointer>

#include "agent/ui/DialogSupport.h"
#include "agent/ui/SecretField.h"
#include "ui_MasterPasswordDialog.h"

namespace zentrika::ui {

MasterPasswordDialog::MasterPasswordDialog(MasterPasswordOperations operations, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::MasterPasswordDialog>()),
      viewModel_(MasterPasswordViewModel::Create(std::move(operations))) {
    ui_->setupUi(this);
    setModal(true);

    MasterPasswordViewModel* vm = viewModel_.get();
    // Connections end with this dialog, which a change request in flight may outlive.
    connect(vm, &MasterPasswordViewModel::closeRequested, this,
            &MasterPasswordDialog::HandleRequestClose);
    // One handler serves all four change signals: any change rewrites every widget from the view
    // model, so the widgets never show a partial state.
    for (auto changed : {&MasterPasswordViewModel::masterPasswordChanged,
                         &MasterPasswordViewModel::statusMessageChanged,
                         &MasterPasswordViewModel::rememberMasterPasswordChanged,
                         &MasterPasswordViewModel::isRequestingMasterPasswordChangeChanged})
        connect(vm, changed, this, &MasterPasswordDialog::ApplyViewModelState);

    connect(ui_->passwordEdit, &QLineEdit::textChanged, this, [this] {
        // While ApplyViewModelState writes the box, its textChanged is ignored; otherwise the
        // written password would be read straight back into the view model.
        if (applying_) return;
        SecretString password = ReadSecret(ui_->passwordEdit);
        viewModel_->SetMasterPassword(password.view());
    });
    // No guard is needed here: when ApplyViewModelState sets the box, SetRememberMasterPassword
    // receives the value it already holds and emits nothing.
    connect(ui_->rememberCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        viewModel_->SetRememberMasterPassword(state == Qt::Checked);
    });
    connect(ui_->requestChangeButton, &QPushButton::clicked, vm,
            &MasterPasswordViewModel::ExecuteRequestMasterPasswordChange);
    connect(ui_->acceptButton, &QPushButton::clicked, vm, &MasterPasswordViewModel::ExecuteAccept);
    connect(ui_->cancelButton, &QPushButton::clicked, vm, &MasterPasswordViewModel::ExecuteCancel);

    // First render, so the remembered password and remember option loaded by the view model's
    // constructor show on the first showing.
    ApplyViewModelState();
}

MasterPasswordDialog::~MasterPasswordDialog() = default;

QCoro::Task<bool> MasterPasswordDialog::ShowAsync() {
    // Without this reset, a second showing closed some other way would still report the first
    // showing's accept.
    result_.reset();
    wasAccepted_ = false;
    // When the dialog is deleted during the wait, self is null and the answer is false rather than
    // a read of a destroyed object.
    QPointer<MasterPasswordDialog> self(this);
    co_await ShowDialogAsync(this);
    co_return self && self->wasAccepted_;
}

void MasterPasswordDialog::reject() {
    // Cancel emits a default request, which reaches HandleRequestClose and its done(Rejected); the
    // dialog is then hidden, so QDialog::reject runs only when it is still shown.
    viewModel_->ExecuteCancel();
    if (isVisible()) QDialog::reject();
}

void MasterPasswordDialog::showEvent(QShowEvent* event) {
    CentreInWorkArea(this, parentWidget());
    QDialog::showEvent(event);
}

void MasterPasswordDialog::HandleRequestClose(const MasterPasswordCloseRequest& request) {
    result_ = request;
    wasAccepted_ = request.Accepted;
    // The caller reads the password from Result(); the box and the view model drop theirs.
    WipeSecretField(ui_->passwordEdit);
    // This emits masterPasswordChanged; the redraw then writes an empty text into the already
    // empty box, which WriteSecret skips.
    viewModel_->SetMasterPassword({});
    QDialog::done(request.Accepted ? QDialog::Accepted : QDialog::Rejected);
}

void MasterPasswordDialog::ApplyViewModelState() {
    // WriteSecret and setChecked can emit signals that reach view model setters and come back
    // here; the flag stops that re-entry.
    if (applying_) return;
    applying_ = true;
    const MasterPasswordViewModel& vm = *viewModel_;
    WriteSecret(ui_->passwordEdit, vm.MasterPassword());
    ui_->rememberCheckBox->setChecked(vm.RememberMasterPassword());
    // Disabled while a change request runs; the end of that request fires
    // isRequestingMasterPasswordChangeChanged, which re-enables it.
    ui_->requestChangeButton->setEnabled(vm.CanRequestMasterPasswordChange());
    ShowStatusText(ui_->statusLabel,
                   QString::fromUtf8(vm.StatusMessage().data(),
                                     static_cast<qsizetype>(vm.StatusMessage().size())));
    applying_ = false;
    // The status text can change the needed height; resizing is skipped while hidden.
    if (isVisible()) adjustSize();
}

}  // namespace zentrika::ui
