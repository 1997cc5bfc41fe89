/*
 * Holds the main window's displayed lines and its busy flag. Each setter stores a value and emits
 * its change signal only when the value differs, so a repeated equal value causes no redraw.
 */
#include "agent/ui/MainWindowViewModel.h"

#include "agent/storage/TextEncoding.h"

namespace zentrika::ui {

void MainWindowViewModel::SetTokenStatus(std::string value) {
    if (tokenStatus_ == value) return;
    tokenStatus_ = std::move(value);
    Q_EMIT tokenStatusChanged();
}

void MainWindowViewModel::SetUserEmail(std::string value) {
    if (userEmail_ == value) return;
    userEmail_ = std::move(value);
    Q_EMIT userEmailChanged();
}

void MainWindowViewModel::SetCertificateStatus(std::string value) {
    if (certificateStatus_ == value) return;
    certificateStatus_ = std::move(value);
    Q_EMIT certificateStatusChanged();
}

void MainWindowViewModel::SetIsLoggedIn(bool value) {
    if (isLoggedIn_ == value) return;
    isLoggedIn_ = value;
    Q_EMIT isLoggedInChanged();
}

void MainWindowViewModel::ApplyUserStatus(const std::optional<std::string>& email) {
    // A blank address, such as one of only spaces, counts as none.
    if (!email || agent::IsBlank(std::string_view(*email))) {
        SetUserEmail(std::string(kNoUser));
    } else {
        SetUserEmail(std::string(kUserPrefix) + *email);
    }
}

void MainWindowViewModel::ApplyCertificateStatus(int count) {
    // For example, a count of 3 gives "Certificados cargados: 3"; zero and negative counts show
    // the no-certificates text.
    if (count > 0) {
        SetCertificateStatus(std::string(kCertificatesPrefix) + std::to_string(count));
    } else {
        SetCertificateStatus(std::string(kNoCertificates));
    }
}

void ShellState::SetIsBusy(bool value) {
    if (value == isBusy_) return;
    isBusy_ = value;
    // The signal carries the flag's new value.
    Q_EMIT isBusyChanged(isBusy_);
}

}  // namespace zentrika::ui
