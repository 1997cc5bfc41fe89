#include "agent/ui/MainWindowViewModel.h"

#include "agent/storage/TextEncoding.h"

namespace zentrika::ui {

MainWindowViewModel::MainWindowViewModel()
    : OpenLoginCommand(RelayCommand::FromAction([this] { RequestOpenLogin.Raise(*this); })),
      LoadCertificatesCommand(
          RelayCommand::FromAction([this] { RequestLoadCertificates.Raise(*this); })),
      ShowLoadedCertificatesCommand(
          RelayCommand::FromAction([this] { RequestShowLoadedCertificates.Raise(*this); })),
      LogoutCommand(RelayCommand::FromAction([this] { RequestLogout.Raise(*this); })) {}

void MainWindowViewModel::ApplyUserStatus(const std::optional<std::string>& email) {
    if (!email || agent::IsBlank(std::string_view(*email))) {
        SetUserEmail(std::string(kNoUser));
    } else {
        SetUserEmail(std::string(kUserPrefix) + *email);
    }
}

void MainWindowViewModel::ApplyCertificateStatus(int count) {
    if (count > 0) {
        SetCertificateStatus(std::string(kCertificatesPrefix) + std::to_string(count));
    } else {
        SetCertificateStatus(std::string(kNoCertificates));
    }
}

void ShellState::SetIsBusy(bool value) {
    if (value == isBusy_) return;
    PropertyChanging.Raise(*this, "IsBusy");
    isBusy_ = value;
    PropertyChanged.Raise(*this, "IsBusy");
    PropertyChanged.Raise(*this, "CanInteract");
}

}  // namespace zentrika::ui
