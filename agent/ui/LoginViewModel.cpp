#include "agent/ui/LoginViewModel.h"

#include "agent/storage/TextEncoding.h"

namespace zentrika::ui {

LoginValidationResult LoginInputValidator::Validate(std::string_view /*userName*/,
                                                    std::string_view password,
                                                    bool isActiveDirectoryUser,
                                                    std::string_view companyId) {
    if (isActiveDirectoryUser) {
        if (agent::IsBlank(companyId)) return {false, std::string(kCompanyRequired)};
        return LoginValidationResult::Success();
    }
    if (agent::IsBlank(password)) return {false, std::string(kPasswordRequired)};
    return LoginValidationResult::Success();
}

LoginViewModel::LoginViewModel(std::string defaultCompanyId)
    : LoginCommand(RelayCommand::FromAction([this] { ExecuteLogin(); })),
      CancelCommand(RelayCommand::FromAction([this] { ExecuteCancel(); })),
      companyId_(std::move(defaultCompanyId)) {}

void LoginViewModel::SetPassword(std::string_view value) {
    if (password_.view() == value) return;
    password_.Assign(value);
    RaisePropertyChanged("Password");
}

void LoginViewModel::SetIsActiveDirectoryUser(bool value) {
    if (value == isActiveDirectoryUser_) return;
    isActiveDirectoryUser_ = value;
    RaisePropertyChanged("IsActiveDirectoryUser");
    RaisePropertyChanged("IsPasswordEnabled");
    RaisePropertyChanged("IsCompanyIdVisible");
}

void LoginViewModel::ExecuteLogin() {
    const LoginValidationResult result = LoginInputValidator::Validate(
        userName_, password_.view(), isActiveDirectoryUser_, companyId_);
    if (!result.IsValid) {
        SetStatusMessage(result.Message);
        return;
    }
    SetStatusMessage({});
    if (!RequestClose.HasSubscribers()) return;
    LoginDialogCloseRequest close;
    close.Accepted = true;
    LoginRequestModel& request = close.Request.emplace();
    request.UserName = agent::TrimWhiteSpace(userName_);
    request.Password = password_;
    request.CompanyId = agent::TrimWhiteSpace(companyId_);
    request.IsActiveDirectoryUser = isActiveDirectoryUser_;
    request.RememberCredentials = rememberCredentials_;
    RequestClose.Raise(*this, close);
}

void LoginViewModel::ExecuteCancel() {
    if (!RequestClose.HasSubscribers()) return;
    RequestClose.Raise(*this, LoginDialogCloseRequest{});
}

}  // namespace zentrika::ui
