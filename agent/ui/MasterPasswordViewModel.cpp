/*
 * Holds the master password dialog's state and commands: the password in a SecretString, the
 * remember flag, a status line and whether a change request is running. Each setter emits its
 * change signal only when the value differs. Accept and cancel send a MasterPasswordCloseRequest
 * through closeRequested to the view. The change request runs as a coroutine that keeps the object
 * alive through shared_from_this and writes its answer or error into the status line.
 */
#include "agent/ui/MasterPasswordViewModel.h"

#include <QMetaMethod>

#include "agent/storage/TextEncoding.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/ErrorText.h"

namespace zentrika::ui {

// The constructor is private, so every instance comes from here with an owning shared_ptr, which
// shared_from_this in RequestMasterPasswordChangeAsync requires.
std::shared_ptr<MasterPasswordViewModel> MasterPasswordViewModel::Create(
    MasterPasswordOperations operations) {
    return std::shared_ptr<MasterPasswordViewModel>(
        new MasterPasswordViewModel(std::move(operations)));
}

MasterPasswordViewModel::MasterPasswordViewModel(MasterPasswordOperations operations)
    : operations_(std::move(operations)) {
    // Fields are set directly, so no change signal fires before any view is connected.
    LoadRememberedPassword();
}

void MasterPasswordViewModel::LoadRememberedPassword() {
    // Without a loader the password starts empty and remember stays off.
    if (!operations_.TryLoadMasterPassword) return;
    SecretString remembered;
    // An empty remembered password counts as none: remember stays off.
    if (!operations_.TryLoadMasterPassword(remembered) || remembered.empty()) return;
    masterPassword_ = std::move(remembered);
    rememberMasterPassword_ = true;
}

void MasterPasswordViewModel::SetMasterPassword(std::string_view value) {
    // Equal text emits nothing, which ends the round trip between the dialog's box and this
    // setter.
    if (masterPassword_.view() == value) return;
    masterPassword_.Assign(value);
    Q_EMIT masterPasswordChanged();
}

void MasterPasswordViewModel::SetStatusMessage(std::string value) {
    if (statusMessage_ == value) return;
    statusMessage_ = std::move(value);
    Q_EMIT statusMessageChanged();
}

void MasterPasswordViewModel::SetRememberMasterPassword(bool value) {
    if (rememberMasterPassword_ == value) return;
    rememberMasterPassword_ = value;
    Q_EMIT rememberMasterPasswordChanged();
}

void MasterPasswordViewModel::ExecuteAccept() {
    // A blank password gets a status message and no close request.
    if (agent::IsBlank(masterPassword_.view())) {
        SetStatusMessage(std::string(kPasswordRequired));
        return;
    }
    // With no receiver, accept does nothing at all, not even the status message.
    if (!isSignalConnected(QMetaMethod::fromSignal(&MasterPasswordViewModel::closeRequested))) return;
    MasterPasswordCloseRequest close;
    close.MasterPassword = masterPassword_;
    close.Accepted = true;
    close.RememberMasterPassword = rememberMasterPassword_;
    Q_EMIT closeRequested(close);
}

void MasterPasswordViewModel::ExecuteCancel() {
    // Empty password, Accepted false, remember false; unlike accept, it is emitted whether or not
    // anyone listens.
    Q_EMIT closeRequested(MasterPasswordCloseRequest{});
}

void MasterPasswordViewModel::ExecuteRequestMasterPasswordChange() {
    RequestMasterPasswordChangeAsync();  // runs on by itself; it keeps this object alive
}

void MasterPasswordViewModel::SetIsRequestingMasterPasswordChange(bool value) {
    if (isRequestingMasterPasswordChange_ == value) return;
    isRequestingMasterPasswordChange_ = value;
    Q_EMIT isRequestingMasterPasswordChangeChanged();
}

QCoro::Task<> MasterPasswordViewModel::RequestMasterPasswordChangeAsync() {
    // The flag is set before the first suspension, so a second click during the request returns
    // here.
    if (isRequestingMasterPasswordChange_) co_return;
    const auto self = shared_from_this();  // the dialog may be gone when the answer arrives
    SetIsRequestingMasterPasswordChange(true);
    // Clears the previous answer while the request runs.
    SetStatusMessage({});
    std::string status;
    try {
        // A missing operation becomes an exception caught below, so its message shows in the
        // status line like any other failure.
        if (!operations_.RequestMasterPasswordChange)
            throw std::logic_error("No hay servicio para solicitar el cambio.");
        QFuture<std::string> request = operations_.RequestMasterPasswordChange();
        status = co_await Await(std::move(request));
    } catch (...) {
        status = ErrorText(std::current_exception());
    }
    self->SetStatusMessage(std::move(status));
    // Cleared last: the button comes back only after the answer is shown.
    self->SetIsRequestingMasterPasswordChange(false);
}

}  // namespace zentrika::ui
