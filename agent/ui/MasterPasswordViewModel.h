#pragma once

// The master password dialog's state: the password (prefilled from the remembered one), the
// remember option, the status line and the change request sent to the certificate service.

#include <QFuture>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "agent/ui/RelayCommand.h"
#include "platform/SecretString.h"
#include "agent/ui/ViewModelBase.h"

namespace zentrika::ui {

struct MasterPasswordCloseRequest {
    SecretString MasterPassword;
    bool Accepted = false;
    bool RememberMasterPassword = false;
};

// What the view model needs from the rest of the agent, injected so tests can drive it.
struct MasterPasswordOperations {
    // True and the remembered password when one is remembered.
    std::function<bool(SecretString&)> TryLoadMasterPassword;
    // Asks the service to start a change; answers the text to show or fails with its message.
    std::function<QFuture<std::string>()> RequestMasterPasswordChange;
};

class MasterPasswordViewModel : public ViewModelBase,
                                public std::enable_shared_from_this<MasterPasswordViewModel> {
public:
    // Shared, so that a change request still in flight keeps the view model alive after its
    // dialog is gone.
    static std::shared_ptr<MasterPasswordViewModel> Create(MasterPasswordOperations operations);

    std::string_view MasterPassword() const { return masterPassword_.view(); }
    void SetMasterPassword(std::string_view value);
    const std::string& StatusMessage() const { return statusMessage_; }
    void SetStatusMessage(std::string value) {
        SetProperty(statusMessage_, std::move(value), "StatusMessage");
    }
    bool RememberMasterPassword() const { return rememberMasterPassword_; }
    void SetRememberMasterPassword(bool value) {
        SetProperty(rememberMasterPassword_, value, "RememberMasterPassword");
    }
    bool IsRequestingMasterPasswordChange() const { return isRequestingMasterPasswordChange_; }

    RelayCommand AcceptCommand;
    RelayCommand CancelCommand;
    RelayCommand RequestMasterPasswordChangeCommand;

    Event<const MasterPasswordViewModel&, const MasterPasswordCloseRequest&> RequestClose;

    void ExecuteAccept();
    void ExecuteCancel();
    // Starts the change request and returns at once.
    void ExecuteRequestMasterPasswordChange();
    // One request at a time; the status shows the answer or the failure's message.
    QCoro::Task<> RequestMasterPasswordChangeAsync();

    static constexpr std::string_view kPasswordRequired = "Debe ingresar una contraseña maestra.";

private:
    explicit MasterPasswordViewModel(MasterPasswordOperations operations);
    void LoadRememberedPassword();
    void SetIsRequestingMasterPasswordChange(bool value);

    MasterPasswordOperations operations_;
    SecretString masterPassword_;
    std::string statusMessage_;
    bool rememberMasterPassword_ = false;
    bool isRequestingMasterPasswordChange_ = false;
};

}  // namespace zentrika::ui
