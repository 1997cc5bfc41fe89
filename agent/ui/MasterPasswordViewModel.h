#pragma once

// The master password dialog's state: the password (prefilled from the remembered one), the
// remember option, the status line and the change request sent to the certificate service.

#include <QFuture>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "platform/SecretString.h"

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

class MasterPasswordViewModel : public QObject,
                                public std::enable_shared_from_this<MasterPasswordViewModel> {
    Q_OBJECT
    Q_PROPERTY(std::string statusMessage READ StatusMessage WRITE SetStatusMessage
                   NOTIFY statusMessageChanged)
    Q_PROPERTY(bool rememberMasterPassword READ RememberMasterPassword
                   WRITE SetRememberMasterPassword NOTIFY rememberMasterPasswordChanged)
    Q_PROPERTY(bool isRequestingMasterPasswordChange READ IsRequestingMasterPasswordChange
                   NOTIFY isRequestingMasterPasswordChangeChanged)
    // Whether a change may be requested now: one request at a time.
    Q_PROPERTY(bool canRequestMasterPasswordChange READ CanRequestMasterPasswordChange
                   NOTIFY isRequestingMasterPasswordChangeChanged)
    // The master password is no property: a property's value travels in QVariant copies,
    // which nothing wipes.

public:
    // Shared, so that a change request still in flight keeps the view model alive after its
    // dialog is gone (it has no QObject parent).
    static std::shared_ptr<MasterPasswordViewModel> Create(MasterPasswordOperations operations);

    std::string_view MasterPassword() const { return masterPassword_.view(); }
    void SetMasterPassword(std::string_view value);
    const std::string& StatusMessage() const { return statusMessage_; }
    void SetStatusMessage(std::string value);
    bool RememberMasterPassword() const { return rememberMasterPassword_; }
    void SetRememberMasterPassword(bool value);
    bool IsRequestingMasterPasswordChange() const { return isRequestingMasterPasswordChange_; }
    bool CanRequestMasterPasswordChange() const { return !isRequestingMasterPasswordChange_; }

    // One request at a time; the status shows the answer or the failure's message.
    QCoro::Task<> RequestMasterPasswordChangeAsync();

    static constexpr std::string_view kPasswordRequired = "Debe ingresar una contraseña maestra.";

public Q_SLOTS:
    void ExecuteAccept();
    void ExecuteCancel();
    // Starts the change request and returns at once; does nothing while one runs.
    void ExecuteRequestMasterPasswordChange();

Q_SIGNALS:
    void masterPasswordChanged();
    void statusMessageChanged();
    void rememberMasterPasswordChanged();
    void isRequestingMasterPasswordChangeChanged();
    // Nothing is copied (the password included) while nobody is connected.
    void closeRequested(const zentrika::ui::MasterPasswordCloseRequest& request);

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
