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

    closeSubscription_ = viewModel_->RequestClose.Subscribe(
        [this](const MasterPasswordViewModel&, const MasterPasswordCloseRequest& request) {
            HandleRequestClose(request);
        });
    propertySubscription_ = viewModel_->PropertyChanged.Subscribe(
        [this](const ViewModelBase&, std::string_view) { ApplyViewModelState(); });

    connect(ui_->passwordEdit, &QLineEdit::textChanged, this, [this] {
        if (applying_) return;
        SecretString password = ReadSecret(ui_->passwordEdit);
        viewModel_->SetMasterPassword(password.view());
    });
    connect(ui_->rememberCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        viewModel_->SetRememberMasterPassword(state == Qt::Checked);
    });
    connect(ui_->requestChangeButton, &QPushButton::clicked, this,
            [this] { viewModel_->RequestMasterPasswordChangeCommand.Execute(); });
    connect(ui_->acceptButton, &QPushButton::clicked, this,
            [this] { viewModel_->AcceptCommand.Execute(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this,
            [this] { viewModel_->CancelCommand.Execute(); });

    ApplyViewModelState();
}

MasterPasswordDialog::~MasterPasswordDialog() = default;

QCoro::Task<bool> MasterPasswordDialog::ShowAsync() {
    result_.reset();
    wasAccepted_ = false;
    QPointer<MasterPasswordDialog> self(this);
    co_await ShowDialogAsync(this);
    co_return self && self->wasAccepted_;
}

void MasterPasswordDialog::reject() {
    viewModel_->CancelCommand.Execute();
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
    viewModel_->SetMasterPassword({});
    QDialog::done(request.Accepted ? QDialog::Accepted : QDialog::Rejected);
}

void MasterPasswordDialog::ApplyViewModelState() {
    if (applying_) return;
    applying_ = true;
    const MasterPasswordViewModel& vm = *viewModel_;
    WriteSecret(ui_->passwordEdit, vm.MasterPassword());
    ui_->rememberCheckBox->setChecked(vm.RememberMasterPassword());
    ui_->requestChangeButton->setEnabled(!vm.IsRequestingMasterPasswordChange());
    ShowStatusText(ui_->statusLabel,
                   QString::fromUtf8(vm.StatusMessage().data(),
                                     static_cast<qsizetype>(vm.StatusMessage().size())));
    applying_ = false;
    if (isVisible()) adjustSize();
}

}  // namespace zentrika::ui
