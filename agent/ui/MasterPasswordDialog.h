#pragma once

// The master password dialog: the password (prefilled when one is remembered), the remember
// option and a request to the service to start a master password change. Modal to the main
// window. Enter accepts; the change request is only ever sent by its own button.

#include <QDialog>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "agent/ui/MasterPasswordViewModel.h"

namespace Ui {
class MasterPasswordDialog;
}

namespace zentrika::ui {

class MasterPasswordDialog : public QDialog {
    Q_OBJECT
public:
    MasterPasswordDialog(MasterPasswordOperations operations, QWidget* parent);
    ~MasterPasswordDialog() override;

    // Clears the results of an earlier showing, shows the dialog and completes when it closed;
    // answers WasAccepted.
    QCoro::Task<bool> ShowAsync();

    const std::optional<MasterPasswordCloseRequest>& Result() const { return result_; }
    bool WasAccepted() const { return wasAccepted_; }
    MasterPasswordViewModel& ViewModel() { return *viewModel_; }

    // Escape, the close button and reject() all go through the view model's cancel.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void HandleRequestClose(const MasterPasswordCloseRequest& request);
    void ApplyViewModelState();

    std::unique_ptr<Ui::MasterPasswordDialog> ui_;
    // Shared with a change request still in flight, which may outlive this dialog.
    std::shared_ptr<MasterPasswordViewModel> viewModel_;
    std::optional<MasterPasswordCloseRequest> result_;
    bool wasAccepted_ = false;
    bool applying_ = false;
};

}  // namespace zentrika::ui
