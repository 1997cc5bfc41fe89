// The sign-in dialog under a real X display: keys and clicks, validation, directory mode,
// the results of every showing, and the service's error text shown safely.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <QPromise>

#include "agent/ui/LoginDialog.h"
#include "agent/ui/SignInFlow.h"
#include "platform/Error.h"
#include "tests/ui/DialogTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// Each test gets a fresh main window and a LoginDialog parented to it, prefilled with the company
// id "acme", and looks up the dialog's widgets by object name.
class LoginDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        main = MakeMainWindow();
        dialog = std::make_unique<LoginDialog>("acme", main.get());
        userName = Child<QLineEdit>(dialog.get(), "userNameEdit");
        password = Child<QLineEdit>(dialog.get(), "passwordEdit");
        company = Child<QLineEdit>(dialog.get(), "companyIdEdit");
        directory = Child<QCheckBox>(dialog.get(), "identityProviderCheckBox");
        remember = Child<QCheckBox>(dialog.get(), "rememberCheckBox");
        status = Child<QLabel>(dialog.get(), "statusLabel");
    }

    // Reads the opacity of the password label's graphics effect; the static_cast assumes that
    // effect is a QGraphicsOpacityEffect.
    double PasswordLabelOpacity() {
        auto* label = Child<QLabel>(dialog.get(), "passwordLabel");
        return static_cast<QGraphicsOpacityEffect*>(label->graphicsEffect())->opacity();
    }

    // Declared before dialog so it is destroyed after it: members go in reverse order, and
    // destroying the parent first would let Qt delete the dialog still held by its unique_ptr.
    std::unique_ptr<QWidget> main;
    std::unique_ptr<LoginDialog> dialog;
    // Non-owning: these widgets belong to the dialog's widget tree and live as long as the dialog.
    QLineEdit* userName = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* company = nullptr;
    QCheckBox* directory = nullptr;
    QCheckBox* remember = nullptr;
    QLabel* status = nullptr;
};

TEST_F(LoginDialogTest, EnterValidatesThenSignsInWithTheTypedEntries) {
    auto shown = ShowWhenActive(*dialog);
    EXPECT_TRUE(InsideWorkArea(dialog.get()));
    EXPECT_FALSE(status->isVisible());  // hidden while blank
    EXPECT_FALSE(company->isVisible());
    EXPECT_EQ(company->text(), "acme");

    // Surrounding spaces in the user name are trimmed in the request ("ana.garcia"), while the
    // password typed below keeps its own (" clave 1 ").
    QTest::keyClicks(userName, "  ana.garcia ");
    // Return with no password does not close the dialog; the validation text appears in the status
    // label as plain text.
    QTest::keyClick(userName, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), "Debe ingresar la contraseña.");
    EXPECT_EQ(status->textFormat(), Qt::PlainText);

    // A password made only of spaces counts as blank, so the dialog still stays open.
    QTest::keyClicks(password, "   ");
    QTest::keyClick(password, Qt::Key_Enter);
    EXPECT_TRUE(dialog->isVisible());
    zentrika::test::SaveScreenshot("login_dialog_validation");

    password->clear();
    QTest::keyClicks(password, " clave 1 ");
    // Clicks 8 pixels from the left edge, at half height, to hit the box of the checkbox.
    QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(8, remember->height() / 2));
    QTest::keyClick(password, Qt::Key_Return);
    // Finish answers true for an accepted showing.
    EXPECT_TRUE(Finish(shown));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->WasAccepted());
    ASSERT_TRUE(dialog->LoginRequest());
    EXPECT_EQ(dialog->LoginRequest()->UserName, "ana.garcia");
    EXPECT_EQ(dialog->LoginRequest()->Password.view(), " clave 1 ");
    EXPECT_FALSE(dialog->LoginRequest()->UsesCompanyIdentityProvider);
    EXPECT_TRUE(dialog->LoginRequest()->RememberCredentials);
    EXPECT_EQ(dialog->ViewModel().StatusMessage(), "");
    // The entries stay while the dialog lives, for a showing after a refused sign-in.
    EXPECT_EQ(password->text(), " clave 1 ");
    EXPECT_EQ(dialog->ViewModel().Password(), " clave 1 ");
}

TEST_F(LoginDialogTest, DirectoryModeShowsTheCompanyAndDimsThePassword) {
    auto shown = ShowWhenActive(*dialog);
    EXPECT_DOUBLE_EQ(PasswordLabelOpacity(), 1.0);
    EXPECT_TRUE(password->isEnabled());
    QTest::mouseClick(directory, Qt::LeftButton, {}, QPoint(8, directory->height() / 2));
    EXPECT_TRUE(directory->isChecked());
    EXPECT_DOUBLE_EQ(PasswordLabelOpacity(), 0.6);
    EXPECT_FALSE(password->isEnabled());
    EXPECT_TRUE(company->isVisible());
    EXPECT_TRUE(Child<QLabel>(dialog.get(), "companyIdLabel")->isVisible());
    EXPECT_EQ(company->text(), "acme");

    // An empty company id is refused in directory mode even though no password is needed there.
    company->clear();
    QTest::keyClick(company, Qt::Key_Return);
    EXPECT_EQ(status->text(), "Debe ingresar el CompanyId para autenticación con AD.");
    EXPECT_TRUE(dialog->isVisible());
    // Typed with spaces, the company id reaches the request trimmed as "globex".
    QTest::keyClicks(company, " globex ");
    QTest::keyClicks(userName, "ana");
    zentrika::test::SaveScreenshot("login_dialog_directory");
    // The login button accepts just as Return does.
    QTest::mouseClick(Child<QPushButton>(dialog.get(), "loginButton"), Qt::LeftButton);
    EXPECT_TRUE(Finish(shown));
    ASSERT_TRUE(dialog->LoginRequest());
    EXPECT_TRUE(dialog->LoginRequest()->UsesCompanyIdentityProvider);
    EXPECT_EQ(dialog->LoginRequest()->CompanyId, "globex");
    EXPECT_EQ(status->text(), "");
    EXPECT_FALSE(status->isVisible());

    // Back to password mode: the company goes away, the password label is opaque again.
    directory->setChecked(false);
    EXPECT_DOUBLE_EQ(PasswordLabelOpacity(), 1.0);
    // isVisibleTo is used because the dialog itself is hidden once the showing ended, so isVisible
    // would be false whatever the company field's state.
    EXPECT_FALSE(company->isVisibleTo(dialog.get()));
}

TEST_F(LoginDialogTest, EachShowingReportsOnlyItsOwnOutcome) {
    // First showing: accepted.
    auto first = ShowWhenActive(*dialog);
    QTest::keyClicks(userName, "ana");
    QTest::keyClicks(password, "mala");
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(Finish(first));

    // The sign-in failed: the same dialog comes back with the error and the entries kept.
    dialog->SetStatusMessage("Usuario o contraseña incorrectos.");
    auto second = ShowWhenActive(*dialog);
    EXPECT_EQ(userName->text(), "ana");
    EXPECT_EQ(status->text(), "Usuario o contraseña incorrectos.");
    EXPECT_TRUE(status->isVisible());
    EXPECT_FALSE(dialog->WasAccepted());  // reset for this showing
    EXPECT_FALSE(dialog->LoginRequest());
    // Escape cancels: Finish answers false and no request is left.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(Finish(second));
    EXPECT_FALSE(dialog->WasAccepted());
    EXPECT_FALSE(dialog->LoginRequest());

    // The window's close button cancels too, also after an accepted showing.
    auto third = ShowWhenActive(*dialog);
    QTest::keyClicks(password, "otra");
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(Finish(third));
    auto fourth = ShowWhenActive(*dialog);
    // The fourth showing ends false even though the third was accepted, so an outcome does not
    // carry over to the next showing.
    CloseActiveWindowLikeTheCloseButton();
    EXPECT_FALSE(Finish(fourth));
    EXPECT_FALSE(dialog->WasAccepted());
    EXPECT_FALSE(dialog->LoginRequest());
}

TEST_F(LoginDialogTest, ServiceErrorPageIsShownAsBoundedPlainText) {
    // An HTML error page padded with 5000 letters: the label must show it as plain text, so the
    // markup and script appear literally, cut to at most 700 characters.
    QString page = QStringLiteral("<html><body><h1>502 Bad Gateway</h1><script>x()</script>");
    page += QString(5000, QChar(u'A'));
    page += QStringLiteral("</body></html>");
    dialog->SetStatusMessage(page.toStdString());
    auto shown = ShowWhenActive(*dialog);
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("<html><body><h1>502")));
    EXPECT_LE(status->text().size(), 700);
    EXPECT_TRUE(InsideWorkArea(dialog.get()));
    // The long text must not widen the dialog past the screen's work area.
    EXPECT_LE(dialog->width(), dialog->screen()->availableGeometry().width());
    zentrika::test::SaveScreenshot("login_dialog_service_error");
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(Finish(shown));
}

}  // namespace
}  // namespace zentrika::ui

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// The sign-in loop with a sign-in the test answers: refused first, then accepted.
TEST_F(LoginDialogTest, SignInLoopShowsTheRefusalAndKeepsEveryEntryPasswordIncluded) {
    // Each attempt is recorded as "user/password"; the loop's callback hands back a fresh
    // promise's future, kept in pending so the test decides when and how that attempt ends.
    std::vector<std::string> attempts;
    std::shared_ptr<QPromise<void>> pending;
    auto loop = RunSignInLoopAsync(dialog.get(), [&](const LoginRequestModel& request) {
        attempts.push_back(request.UserName + "/" + std::string(request.Password.view()));
        pending = std::make_shared<QPromise<void>>();
        pending->start();
        return pending->future();
    });
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(dialog.get()));
    QTest::keyClicks(userName, "ana");
    QTest::keyClicks(password, "mala");
    QTest::keyClick(password, Qt::Key_Return);
    // pending is null until the first attempt, so it is only touched after attempts grows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts.size() == 1; }, kWaitMs));
    // A failed attempt: the loop shows the same dialog again with the exception's text, the
    // entries kept.
    pending->setException(std::make_exception_ptr(Error::InvalidState("Credenciales inválidas.")));
    pending->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, kWaitMs));
    EXPECT_EQ(status->text(), "Credenciales inválidas.");
    EXPECT_EQ(userName->text(), "ana");
    EXPECT_EQ(password->text(), "mala");
    zentrika::test::SaveScreenshot("login_dialog_refused");

    // "Iniciar sesión" pressed again from the keyboard tries the same entries once more.
    auto* login = Child<QPushButton>(dialog.get(), "loginButton");
    ASSERT_EQ(login->text(), "Iniciar sesión");
    login->setFocus();
    // Space on the focused button triggers another attempt with the same entries.
    QTest::keyClick(login, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts.size() == 2; }, kWaitMs));
    // Had the password been cleared, this validation text would appear instead of an attempt.
    EXPECT_NE(status->text(), "Debe ingresar la contraseña.");
    pending->setException(std::make_exception_ptr(Error::InvalidState("Credenciales inválidas.")));
    pending->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, kWaitMs));
    EXPECT_EQ(password->text(), "mala");

    // Ctrl+A selects the kept password so the typed text replaces it.
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(password, "buena");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts.size() == 3; }, kWaitMs));
    EXPECT_EQ(attempts, (std::vector<std::string>{"ana/mala", "ana/mala", "ana/buena"}));
    // Finishing without an exception is a successful sign-in: the loop ends true and the dialog
    // closes.
    pending->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop.isReady(); }, kWaitMs));
    EXPECT_TRUE(QCoro::waitFor(loop));
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(LoginDialogTest, SignInLoopEndsWhenCancelled) {
    int attempts = 0;
    auto loop = RunSignInLoopAsync(dialog.get(), [&](const LoginRequestModel&) {
        ++attempts;
        // A default QFuture; never reached here because Escape cancels before any attempt, so the
        // count stays zero.
        return QFuture<void>();
    });
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(dialog.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), kWaitMs));
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop.isReady(); }, kWaitMs));
    EXPECT_FALSE(QCoro::waitFor(loop));
    EXPECT_EQ(attempts, 0);
}

}  // namespace
}  // namespace zentrika::ui
