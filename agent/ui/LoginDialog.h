#pragma once

// The sign-in dialog: user name and password, or the company for a sign-in through the
// company's identity provider. Modal to the main window; one dialog serves a whole sign-in loop
// (shown again after a failed sign-in with every entry kept, the password too, and the error in
// its status line). The view model's copy of the password is wiped when the dialog goes.

#include <QDialog>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "agent/ui/LoginViewModel.h"

namespace Ui {
class LoginDialog;
}

namespace zentrika::ui {

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    // `defaultCompanyId`: the configured company (the company box starts with it).
    explicit LoginDialog(std::string defaultCompanyId, QWidget* parent);
    ~LoginDialog() override;

    // Clears the results of an earlier showing, shows the dialog and completes when it closed;
    // answers WasAccepted.
    QCoro::Task<bool> ShowAsync();

    void SetStatusMessage(std::string message) { viewModel_->SetStatusMessage(std::move(message)); }
    const std::optional<LoginRequestModel>& LoginRequest() const { return loginRequest_; }
    bool WasAccepted() const { return wasAccepted_; }
    LoginViewModel& ViewModel() { return *viewModel_; }

    // Escape, the close button and reject() all go through the view model's cancel.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void HandleRequestClose(const LoginDialogCloseRequest& request);
    void ApplyViewModelState();
    void OnPasswordChanged();

    std::unique_ptr<Ui::LoginDialog> ui_;
    std::unique_ptr<LoginViewModel> viewModel_;
    std::optional<LoginRequestModel> loginRequest_;
    bool wasAccepted_ = false;
    bool applying_ = false;
};

}  // namespace zentrika::ui
