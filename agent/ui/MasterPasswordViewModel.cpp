#include "agent/ui/MasterPasswordViewModel.h"

#include "agent/storage/TextEncoding.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/ErrorText.h"

namespace zentrika::ui {

std::shared_ptr<MasterPasswordViewModel> MasterPasswordViewModel::Create(
    MasterPasswordOperations operations) {
    return std::shared_ptr<MasterPasswordViewModel>(
        new MasterPasswordViewModel(std::move(operations)));
}

MasterPasswordViewModel::MasterPasswordViewModel(MasterPasswordOperations operations)
    : AcceptCommand(RelayCommand::FromAction([this] { ExecuteAccept(); })),
      CancelCommand(RelayCommand::FromAction([this] { ExecuteCancel(); })),
      RequestMasterPasswordChangeCommand(
          RelayCommand::FromAction([this] { ExecuteRequestMasterPasswordChange(); },
                                   [this] { return !isRequestingMasterPasswordChange_; })),
      operations_(std::move(operations)) {
    LoadRememberedPassword();
}

void MasterPasswordViewModel::LoadRememberedPassword() {
    if (!operations_.TryLoadMasterPassword) return;
    SecretString remembered;
    if (!operations_.TryLoadMasterPassword(remembered) || remembered.empty()) return;
    masterPassword_ = std::move(remembered);
    rememberMasterPassword_ = true;
}

void MasterPasswordViewModel::SetMasterPassword(std::string_view value) {
    if (masterPassword_.view() == value) return;
    masterPassword_.Assign(value);
    RaisePropertyChanged("MasterPassword");
}

void MasterPasswordViewModel::ExecuteAccept() {
    if (agent::IsBlank(masterPassword_.view())) {
        SetStatusMessage(std::string(kPasswordRequired));
        return;
    }
    if (!RequestClose.HasSubscribers()) return;
    MasterPasswordCloseRequest close;
    close.MasterPassword = masterPassword_;
    close.Accepted = true;
    close.RememberMasterPassword = rememberMasterPassword_;
    RequestClose.Raise(*this, close);
}

void MasterPasswordViewModel::ExecuteCancel() {
    if (!RequestClose.HasSubscribers()) return;
    RequestClose.Raise(*this, MasterPasswordCloseRequest{});
}

void MasterPasswordViewModel::ExecuteRequestMasterPasswordChange() {
    RequestMasterPasswordChangeAsync();  // runs on by itself; it keeps this object alive
}

void MasterPasswordViewModel::SetIsRequestingMasterPasswordChange(bool value) {
    if (SetProperty(isRequestingMasterPasswordChange_, value, "IsRequestingMasterPasswordChange"))
        RequestMasterPasswordChangeCommand.NotifyCanExecuteChanged();
}

QCoro::Task<> MasterPasswordViewModel::RequestMasterPasswordChangeAsync() {
    if (isRequestingMasterPasswordChange_) co_return;
    const auto self = shared_from_this();  // the dialog may be gone when the answer arrives
    SetIsRequestingMasterPasswordChange(true);
    SetStatusMessage({});
    std::string status;
    try {
        if (!operations_.RequestMasterPasswordChange)
            throw std::logic_error("No hay servicio para solicitar el cambio.");
        QFuture<std::string> request = operations_.RequestMasterPasswordChange();
        status = co_await Await(std::move(request));
    } catch (...) {
        status = ErrorText(std::current_exception());
    }
    self->SetStatusMessage(std::move(status));
    self->SetIsRequestingMasterPasswordChange(false);
}

}  // namespace zentrika::ui
