#pragma once

// The sign-in dialog's state: user name, password or company (directory sign-in through the
// company's identity provider), the remember option and the status line. It only validates
// locally and hands the entries back through RequestClose; it makes no network call.

#include <optional>
#include <string>
#include <string_view>

#include "agent/ui/RelayCommand.h"
#include "platform/SecretString.h"
#include "agent/ui/ViewModelBase.h"

namespace zentrika::ui {

// The accepted form: user name and company trimmed, password exactly as typed.
struct LoginRequestModel {
    std::string UserName;
    SecretString Password;
    std::string CompanyId;
    bool IsActiveDirectoryUser = false;
    bool RememberCredentials = false;
};

struct LoginDialogCloseRequest {
    std::optional<LoginRequestModel> Request;
    bool Accepted = false;
};

struct LoginValidationResult {
    bool IsValid = true;
    std::string Message;  // "" when valid
    static LoginValidationResult Success() { return {}; }
};

class LoginInputValidator {
public:
    // Directory sign-in needs a company, password sign-in a password; the user name is not
    // checked. Blank means empty or only white space.
    static LoginValidationResult Validate(std::string_view userName, std::string_view password,
                                          bool isActiveDirectoryUser, std::string_view companyId);

    static constexpr std::string_view kCompanyRequired =
        "Debe ingresar el CompanyId para autenticación con AD.";
    static constexpr std::string_view kPasswordRequired = "Debe ingresar la contraseña.";
};

class LoginViewModel : public ViewModelBase {
public:
    // `defaultCompanyId`: the configured company, shown in the company box at first.
    explicit LoginViewModel(std::string defaultCompanyId = {});

    const std::string& UserName() const { return userName_; }
    void SetUserName(std::string value) { SetProperty(userName_, std::move(value), "UserName"); }
    std::string_view Password() const { return password_.view(); }
    void SetPassword(std::string_view value);
    const std::string& CompanyId() const { return companyId_; }
    void SetCompanyId(std::string value) { SetProperty(companyId_, std::move(value), "CompanyId"); }
    const std::string& StatusMessage() const { return statusMessage_; }
    void SetStatusMessage(std::string value) {
        SetProperty(statusMessage_, std::move(value), "StatusMessage");
    }
    bool IsActiveDirectoryUser() const { return isActiveDirectoryUser_; }
    // Notifies "IsActiveDirectoryUser", "IsPasswordEnabled", "IsCompanyIdVisible" on a change.
    void SetIsActiveDirectoryUser(bool value);
    bool RememberCredentials() const { return rememberCredentials_; }
    void SetRememberCredentials(bool value) {
        SetProperty(rememberCredentials_, value, "RememberCredentials");
    }
    bool IsPasswordEnabled() const { return !isActiveDirectoryUser_; }
    bool IsCompanyIdVisible() const { return isActiveDirectoryUser_; }

    RelayCommand LoginCommand;
    RelayCommand CancelCommand;

    Event<const LoginViewModel&, const LoginDialogCloseRequest&> RequestClose;

    // Validates; on success clears the status and raises an accepted close request.
    void ExecuteLogin();
    // Raises an unaccepted close request without a form.
    void ExecuteCancel();

private:
    std::string userName_;
    SecretString password_;
    std::string companyId_;
    std::string statusMessage_;
    bool isActiveDirectoryUser_ = false;
    bool rememberCredentials_ = false;
};

}  // namespace zentrika::ui
