/*
 * Holds the sign-in form state and turns it into a request. Each setter stores its value and emits
 * the matching signal only when the value differs, which ends the echo of the dialog's two-way
 * binding. ExecuteLogin validates with LoginInputValidator and shows its message on failure;
 * otherwise it emits closeRequested with an accepted request carrying trimmed user name and
 * company. ExecuteCancel emits a default-constructed request.
 */
#include "agent/ui/LoginViewModel.h"

#include <QMetaMethod>

#include "agent/storage/TextEncoding.h"

namespace zentrika::ui {

// The user name is never checked. With the identity provider only a non-blank company is required;
// otherwise only a non-blank password.
LoginValidationResult LoginInputValidator::Validate(std::string_view /*userName*/,
                                                    std::string_view password,
                                                    bool usesCompanyIdentityProvider,
                                                    std::string_view companyId) {
    if (usesCompanyIdentityProvider) {
        if (agent::IsBlank(companyId)) return {false, std::string(kCompanyRequired)};
        return LoginValidationResult::Success();
    }
    if (agent::IsBlank(password)) return {false, std::string(kPasswordRequired)};
    return LoginValidationResult::Success();
}

LoginViewModel::LoginViewModel(std::string defaultCompanyId, QObject* parent)
    : QObject(parent), companyId_(std::move(defaultCompanyId)) {}

void LoginViewModel::SetUserName(std::string value) {
    if (userName_ == value) return;
    userName_ = std::move(value);
    Q_EMIT userNameChanged();
}

void LoginViewModel::SetPassword(std::string_view value) {
    // Compared through views, so checking does not copy the stored secret.
    if (password_.view() == value) return;
    password_.Assign(value);
    Q_EMIT passwordChanged();
}

void LoginViewModel::SetCompanyId(std::string value) {
    if (companyId_ == value) return;
    companyId_ = std::move(value);
    Q_EMIT companyIdChanged();
}

void LoginViewModel::SetStatusMessage(std::string value) {
    if (statusMessage_ == value) return;
    statusMessage_ = std::move(value);
    Q_EMIT statusMessageChanged();
}

void LoginViewModel::SetUsesCompanyIdentityProvider(bool value) {
    if (usesCompanyIdentityProvider_ == value) return;
    usesCompanyIdentityProvider_ = value;
    Q_EMIT usesCompanyIdentityProviderChanged();
}

void LoginViewModel::SetRememberCredentials(bool value) {
    if (rememberCredentials_ == value) return;
    rememberCredentials_ = value;
    Q_EMIT rememberCredentialsChanged();
}

void LoginViewModel::ExecuteLogin() {
    const LoginValidationResult result = LoginInputValidator::Validate(
        userName_, password_.view(), usesCompanyIdentityProvider_, companyId_);
    if (!result.IsValid) {
        SetStatusMessage(result.Message);
        return;
    }
    // A successful validation clears an earlier error message before the close is requested.
    SetStatusMessage({});
    // With no receiver, it returns before the password is copied into a request.
    if (!isSignalConnected(QMetaMethod::fromSignal(&LoginViewModel::closeRequested))) return;
    LoginDialogCloseRequest close;
    close.Accepted = true;
    LoginRequestModel& request = close.Request.emplace();
    request.UserName = agent::TrimWhiteSpace(userName_);
    // The password is copied untrimmed, unlike user name and company, so its spaces are kept.
    request.Password = password_;
    request.CompanyId = agent::TrimWhiteSpace(companyId_);
    request.UsesCompanyIdentityProvider = usesCompanyIdentityProvider_;
    request.RememberCredentials = rememberCredentials_;
    Q_EMIT closeRequested(close);
}

void LoginViewModel::ExecuteCancel() {
    Q_EMIT closeRequested(LoginDialogCloseRequest{});
}

}  // namespace zentrika::ui
