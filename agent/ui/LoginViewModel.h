#pragma once

// The sign-in dialog's state: user name, password or company (a sign-in through the company's
// identity provider), the remember option and the status line. It only validates locally and
// hands the entries back through closeRequested; it makes no network call.

#include <QObject>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecretString.h"

namespace zentrika::ui {

// The accepted form: user name and company trimmed, password exactly as typed.
struct LoginRequestModel {
    std::string UserName;
    SecretString Password;
    std::string CompanyId;
    // Signs in through the company's identity provider (its sign-in page in the browser)
    // instead of with a password.
    bool UsesCompanyIdentityProvider = false;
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
    // The identity provider's sign-in needs a company, password sign-in a password; the user
    // name is not checked. Blank means empty or only white space.
    static LoginValidationResult Validate(std::string_view userName, std::string_view password,
                                          bool usesCompanyIdentityProvider,
                                          std::string_view companyId);

    static constexpr std::string_view kCompanyRequired =
        "Debe ingresar el CompanyId para autenticación con AD.";
    static constexpr std::string_view kPasswordRequired = "Debe ingresar la contraseña.";
};

class LoginViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::string userName READ UserName WRITE SetUserName NOTIFY userNameChanged)
    Q_PROPERTY(std::string companyId READ CompanyId WRITE SetCompanyId NOTIFY companyIdChanged)
    Q_PROPERTY(std::string statusMessage READ StatusMessage WRITE SetStatusMessage
                   NOTIFY statusMessageChanged)
    Q_PROPERTY(bool usesCompanyIdentityProvider READ UsesCompanyIdentityProvider
                   WRITE SetUsesCompanyIdentityProvider NOTIFY usesCompanyIdentityProviderChanged)
    Q_PROPERTY(bool rememberCredentials READ RememberCredentials WRITE SetRememberCredentials
                   NOTIFY rememberCredentialsChanged)
    Q_PROPERTY(bool isPasswordEnabled READ IsPasswordEnabled
                   NOTIFY usesCompanyIdentityProviderChanged)
    Q_PROPERTY(bool isCompanyIdVisible READ IsCompanyIdVisible
                   NOTIFY usesCompanyIdentityProviderChanged)
    // The password is no property: a property's value travels in QVariant copies, which
    // nothing wipes. It is read and written through the accessors below only.

public:
    // `defaultCompanyId`: the configured company, shown in the company box at first.
    explicit LoginViewModel(std::string defaultCompanyId = {}, QObject* parent = nullptr);

    const std::string& UserName() const { return userName_; }
    void SetUserName(std::string value);
    std::string_view Password() const { return password_.view(); }
    void SetPassword(std::string_view value);
    const std::string& CompanyId() const { return companyId_; }
    void SetCompanyId(std::string value);
    const std::string& StatusMessage() const { return statusMessage_; }
    void SetStatusMessage(std::string value);
    bool UsesCompanyIdentityProvider() const { return usesCompanyIdentityProvider_; }
    void SetUsesCompanyIdentityProvider(bool value);
    bool RememberCredentials() const { return rememberCredentials_; }
    void SetRememberCredentials(bool value);
    bool IsPasswordEnabled() const { return !usesCompanyIdentityProvider_; }
    bool IsCompanyIdVisible() const { return usesCompanyIdentityProvider_; }

public Q_SLOTS:
    // Validates; on success clears the status and asks to close with the accepted form.
    void ExecuteLogin();
    // Asks to close without a form.
    void ExecuteCancel();

Q_SIGNALS:
    void userNameChanged();
    void passwordChanged();
    void companyIdChanged();
    void statusMessageChanged();
    void usesCompanyIdentityProviderChanged();
    void rememberCredentialsChanged();
    // Nothing is copied (the password included) while nobody is connected.
    void closeRequested(const zentrika::ui::LoginDialogCloseRequest& request);

private:
    std::string userName_;
    SecretString password_;
    std::string companyId_;
    std::string statusMessage_;
    bool usesCompanyIdentityProvider_ = false;
    bool rememberCredentials_ = false;
};

}  // namespace zentrika::ui
