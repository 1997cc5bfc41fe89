// The master password dialog under a real X display: prefill from a password remembered in a
// real credential file, Enter and Escape, the change request (one at a time, the button state,
// the answer or the error), and closing while a request is in flight.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QPushButton>
#include <QTest>

#include "agent/storage/SecureCredentialStore.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "platform/Error.h"
#include "tests/ui/DialogTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// The credential store of this test process (its files live in the private folder) and a
// change request the test answers by hand.
struct Operations {
    // Counts every call the dialog makes to RequestMasterPasswordChange, so the tests can show
    // that a second click, a direct second run or Enter on the change button started no extra
    // request.
    int calls = 0;
    // Each request replaces this with a new promise, so the test always answers the latest
    // request; the older future is no longer reachable from here.
    std::shared_ptr<QPromise<std::string>> promise;
    MasterPasswordOperations Make() {
        MasterPasswordOperations operations;
        // A new SecureCredentialStore is built on each call, so the dialog reads whatever the test
        // saved to the real credential file before Create, or nothing after SetUp cleared it.
        operations.TryLoadMasterPassword = [](SecretString& out) {
            return agent::SecureCredentialStore().TryLoadMasterPassword(out);
        };
        // Captures this, so the Operations must outlive any pending request; as a fixture member
        // it lives for the whole test, even after the dialog is reset.
        operations.RequestMasterPasswordChange = [this] {
            ++calls;
            promise = std::make_shared<QPromise<std::string>>();
            // The promise is started before its future is handed out, and the request stays
            // pending until the test calls addResult or setException and then finish.
            promise->start();
            return promise->future();
        };
        return operations;
    }
};

class MasterPasswordDialogTest : public ::testing::Test {
protected:
    // Clearing before each test keeps a password saved by an earlier test from prefilling the
    // dialog, and TearDown clears it again so no test leaves a remembered password in the
    // credential file.
    void SetUp() override {
        agent::SecureCredentialStore().ClearMasterPassword();
        main = MakeMainWindow();
    }
    void TearDown() override { agent::SecureCredentialStore().ClearMasterPassword(); }

    // Kept out of SetUp so a test can save a remembered password first, because the dialog loads
    // it while it is being built; the children are looked up by object name.
    void Create() {
        dialog = std::make_unique<MasterPasswordDialog>(operations.Make(), main.get());
        password = Child<QLineEdit>(dialog.get(), "passwordEdit");
        remember = Child<QCheckBox>(dialog.get(), "rememberCheckBox");
        change = Child<QPushButton>(dialog.get(), "requestChangeButton");
        status = Child<QLabel>(dialog.get(), "statusLabel");
    }

    // Declared before dialog and main, so it is destroyed after both, because members are
    // destroyed in reverse order and the dialog's operations point back into it.
    Operations operations;
    std::unique_ptr<QWidget> main;
    std::unique_ptr<MasterPasswordDialog> dialog;
    // These point to children owned by the dialog and are valid only until dialog is reset.
    QLineEdit* password = nullptr;
    QCheckBox* remember = nullptr;
    QPushButton* change = nullptr;
    QLabel* status = nullptr;
};

TEST_F(MasterPasswordDialogTest, RememberedPasswordIsPrefilledAndEnterAcceptsIt) {
    // The leading and trailing spaces show that neither the prefill nor the accepted result trims
    // the password.
    agent::SecureCredentialStore().SaveMasterPassword(" clave maestra ");
    Create();
    EXPECT_EQ(password->text(), " clave maestra ");
    EXPECT_TRUE(remember->isChecked());
    auto shown = ShowWhenActive(*dialog);
    EXPECT_TRUE(InsideWorkArea(dialog.get()));
    EXPECT_FALSE(status->isVisible());
    // Return in the password field accepts with the prefilled text and the ticked remember box,
    // and it starts no change request, so calls stays 0.
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(Finish(shown));
    ASSERT_TRUE(dialog->Result());
    EXPECT_TRUE(dialog->Result()->Accepted);
    EXPECT_EQ(dialog->Result()->MasterPassword.view(), " clave maestra ");
    EXPECT_TRUE(dialog->Result()->RememberMasterPassword);
    EXPECT_TRUE(password->text().isEmpty());  // dropped once read
    EXPECT_EQ(operations.calls, 0);
}

TEST_F(MasterPasswordDialogTest, BlankIsRefusedAndEscapeCancels) {
    Create();
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_FALSE(remember->isChecked());
    auto shown = ShowWhenActive(*dialog);
    // Four spaces count as blank: the accept button leaves the dialog open and shows the status
    // label with the refusal.
    QTest::keyClicks(password, "    ");
    QTest::mouseClick(Child<QPushButton>(dialog.get(), "acceptButton"), Qt::LeftButton);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), "Debe ingresar una contraseña maestra.");
    QTest::keyClick(password, Qt::Key_Escape);
    EXPECT_FALSE(Finish(shown));
    ASSERT_TRUE(dialog->Result());
    EXPECT_FALSE(dialog->Result()->Accepted);
    EXPECT_EQ(dialog->Result()->MasterPassword.view(), "");
    EXPECT_FALSE(dialog->Result()->RememberMasterPassword);
}

TEST_F(MasterPasswordDialogTest, EnterOnTheChangeButtonAcceptsInsteadOfSendingARequest) {
    Create();
    auto shown = ShowWhenActive(*dialog);
    QTest::keyClicks(password, "clave");
    change->setFocus();
    // Focus may not move at once under the real display, so the Return is sent only once the
    // change button reports focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return change->hasFocus(); }, kWaitMs));
    QTest::keyClick(change, Qt::Key_Return);
    EXPECT_TRUE(Finish(shown));
    EXPECT_TRUE(dialog->WasAccepted());
    EXPECT_EQ(operations.calls, 0);
}

TEST_F(MasterPasswordDialogTest, ChangeRequestRunsOnceAndReenablesTheButtonAfterAnswerOrError) {
    Create();
    auto shown = ShowWhenActive(*dialog);
    QTest::mouseClick(change, Qt::LeftButton);
    // The first click started the request and disabled the button, so neither this click nor the
    // view model's own command below reaches the operation again.
    QTest::mouseClick(change, Qt::LeftButton);  // disabled now: the click does nothing
    dialog->ViewModel().ExecuteRequestMasterPasswordChange();  // nor a direct second run
    EXPECT_EQ(operations.calls, 1);
    EXPECT_FALSE(change->isEnabled());
    zentrika::test::SaveScreenshot("master_password_dialog_request");

    operations.promise->addResult("Se ha enviado un correo para cambiar la contraseña maestra.");
    operations.promise->finish();
    // The answer reaches the dialog asynchronously, so the test waits for the button to be enabled
    // again before it reads the status.
    ASSERT_TRUE(QTest::qWaitFor([&] { return change->isEnabled(); }, kWaitMs));
    EXPECT_EQ(status->text(), "Se ha enviado un correo para cambiar la contraseña maestra.");
    EXPECT_TRUE(status->isVisible());

    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_EQ(operations.calls, 2);
    EXPECT_FALSE(status->isVisible());  // cleared while the request runs
    // A failure ends the request like an answer, but the status shows the error's own message and
    // the dialog stays open.
    operations.promise->setException(std::make_exception_ptr(
        Error::InvalidState("Error solicitando cambio de contraseña maestra: 503")));
    operations.promise->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return change->isEnabled(); }, kWaitMs));
    EXPECT_EQ(status->text(), "Error solicitando cambio de contraseña maestra: 503");
    EXPECT_TRUE(dialog->isVisible());
    zentrika::test::SaveScreenshot("master_password_dialog_error");
    QTest::keyClick(password, Qt::Key_Escape);
    EXPECT_FALSE(Finish(shown));
}

TEST_F(MasterPasswordDialogTest, ClosingWhileARequestRunsIsSafe) {
    Create();
    auto shown = ShowWhenActive(*dialog);
    QTest::mouseClick(change, Qt::LeftButton);
    ASSERT_EQ(operations.calls, 1);
    CloseActiveWindowLikeTheCloseButton();
    EXPECT_FALSE(Finish(shown));
    EXPECT_FALSE(dialog->WasAccepted());
    // The weak pointer is taken before the reset, so it shows that the view model outlives the
    // dialog while the request runs and goes away only after the answer arrives.
    std::weak_ptr<MasterPasswordViewModel> viewModel = dialog->ViewModel().weak_from_this();
    dialog.reset();  // the caller discards the dialog; the request is still running
    ASSERT_FALSE(viewModel.expired());
    operations.promise->addResult("Solicitud enviada correctamente.");
    operations.promise->finish();
    // The answer reaches only the discarded view model, which goes once the request ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewModel.expired(); }, kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui
