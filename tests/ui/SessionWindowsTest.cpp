// The dialogs and the certificate window bound to the agent's real session against the
// certificate service simulator: sign-in (refused, then accepted), the master password remembered
// in the private credential file, the change request answered slowly or with an error, and the
// certificate queries with a failing company list.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <atomic>

#include "agent/app/AgentSession.h"
#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/LoginDialog.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "agent/ui/SessionBindings.h"
#include "agent/ui/SignInFlow.h"
#include "tests/support/SimulatorProcess.h"
#include "tests/ui/SimulatorSuite.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// Request key that the simulator's fault rules and request counters match on. Each fault below
// appends options to it, such as ":delay=1500:count=1".
constexpr const char* kChangeRequest = "POST /v1/auth/master-password/change/request";

// Each test gets a new AgentSession pointed at the shared simulator, with its own credential file
// and a main window to parent its dialogs to.
class SessionWindowsTest : public SimulatorSuite {
protected:
    void SetUp() override {
        // The simulator is shared by the whole suite, so faults left by an earlier test would
        // otherwise apply to this one.
        simulator->ClearFaults();
        agent::AgentSessionOptions options;
        options.apiBaseUrl = simulator->BaseUrl();
        // A new temp folder per test, so a master password remembered by one test is never read by
        // another.
        options.credentialFile = zentrika::test::MakeTempFolder("cred") / "credentials.bin";
        session = std::make_unique<agent::AgentSession>(options);
        main = MakeMainWindow();
    }
    void TearDown() override {
        main.reset();
        session.reset();
    }
    // Signs in straight through the session and blocks until the call ends. The final false turns
    // off the remember option that the restore test turns on. ASSERT_TRUE here returns only from
    // this helper, not from the calling test.
    void SignIn() {
        session->SignInWithPasswordAsync(ana["UserName"], SecretString(ana["Password"].get<std::string>()), false).waitForFinished();
        ASSERT_TRUE(session->HasValidToken());
    }

    std::unique_ptr<agent::AgentSession> session;
    std::unique_ptr<QWidget> main;
};

TEST_F(SessionWindowsTest, SignInIsRefusedWithTheServiceTextThenAccepted) {
    LoginDialog dialog("", main.get());
    // The sign-in loop runs as a task while the test types into the dialog. Its result is read
    // only once loop.isReady() holds.
    auto loop = RunSignInLoopAsync(&dialog, SignInOperationFor(*session));
    // Waits for the dialog to be a shown, framed window, so the key clicks below reach it.
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&dialog));
    auto* user = Child<QLineEdit>(&dialog, "userNameEdit");
    auto* password = Child<QLineEdit>(&dialog, "passwordEdit");
    auto* status = Child<QLabel>(&dialog, "statusLabel");
    QTest::keyClicks(user, QString::fromStdString(ana["UserName"]));
    QTest::keyClicks(password, "equivocada");
    QTest::keyClick(password, Qt::Key_Return);
    // After the refusal the dialog must still be open and the status label shown; both conditions
    // are polled together.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isVisible() && status->isVisible(); }, kWaitMs));
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_FALSE(session->HasValidToken());
    EXPECT_EQ(user->text().toStdString(), ana["UserName"]);
    zentrika::test::SaveScreenshot("login_dialog_refused_by_service");
    // The refused password is still in the box: replaced by the right one.
    EXPECT_EQ(password->text(), QStringLiteral("equivocada"));
    // Ctrl+A selects the whole field, so the typed password replaces the refused text instead of
    // being appended to it.
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(password, QString::fromStdString(ana["Password"]));
    QTest::keyClick(password, Qt::Key_Return);
    // qWaitFor keeps the event loop turning, which the task needs to finish; QCoro::waitFor then
    // only reads a result that is already there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop.isReady(); }, kWaitMs));
    EXPECT_TRUE(QCoro::waitFor(loop));
    EXPECT_TRUE(session->HasValidToken());
}

// Unlocking with remember set to true stores the master password in the credential file. A dialog
// built afterwards reads it back, prefills the field and checks the box.
TEST_F(SessionWindowsTest, RememberedMasterPasswordIsPrefilledFromTheCredentialFile) {
    SignIn();
    const std::string master = ana["MasterPassword"];
    ASSERT_TRUE(session->UnlockAsync(SecretString(master), true).result());
    MasterPasswordDialog dialog(MasterPasswordOperationsFor(*session), main.get());
    EXPECT_EQ(Child<QLineEdit>(&dialog, "passwordEdit")->text().toStdString(), master);
    EXPECT_TRUE(Child<QCheckBox>(&dialog, "rememberCheckBox")->isChecked());
}

TEST_F(SessionWindowsTest, SlowChangeRequestIsSentOnceAndAFailureShowsItsText) {
    SignIn();
    // The simulator is shared, so counts are compared against this baseline, not against zero.
    const long before = simulator->RequestsReceived(kChangeRequest);
    // Holds the next change request for 1500 ms, long enough for the second click to arrive while
    // the first request is still pending.
    simulator->AddFault(std::string(kChangeRequest) + ":delay=1500:count=1");
    auto dialog = std::make_unique<MasterPasswordDialog>(MasterPasswordOperationsFor(*session), main.get());
    auto shown = dialog->ShowAsync();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(dialog.get()));
    auto* change = Child<QPushButton>(dialog.get(), "requestChangeButton");
    auto* status = Child<QLabel>(dialog.get(), "statusLabel");
    // Two clicks in a row: the first disables the button, so the second must not send another
    // request.
    QTest::mouseClick(change, Qt::LeftButton);
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_FALSE(change->isEnabled());
    ASSERT_TRUE(simulator->WaitForRequests(kChangeRequest, before + 1));
    // The button is enabled again only when the delayed answer arrives. The count check afterwards
    // shows that the second click was dropped, not queued.
    ASSERT_TRUE(QTest::qWaitFor([&] { return change->isEnabled(); }, kWaitMs));
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_EQ(simulator->RequestsReceived(kChangeRequest), before + 1);

    // Second round: a one-time 503 answer. The failure text is shown and the dialog stays open.
    simulator->AddFault(std::string(kChangeRequest) + ":status=503:count=1");
    QTest::mouseClick(change, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return change->isEnabled(); }, kWaitMs));
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_TRUE(dialog->isVisible());
    zentrika::test::SaveScreenshot("master_password_change_refused_by_service");

    // Closed while a slow request runs: the answer later reaches only the discarded view model.
    simulator->AddFault(std::string(kChangeRequest) + ":delay=1500:count=1");
    QTest::mouseClick(change, Qt::LeftButton);
    // The weak pointer watches the view model without keeping it alive. The pending request keeps
    // it alive until its answer comes in.
    std::weak_ptr<MasterPasswordViewModel> viewModel = dialog->ViewModel().weak_from_this();
    dialog->reject();
    // reject() lets ShowAsync's task finish, and only then is the dialog destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isReady(); }, kWaitMs));
    dialog.reset();
    EXPECT_FALSE(viewModel.expired());  // the request still runs
    // Once the delayed answer arrives, nothing else holds the view model, and it is released
    // within kWaitMs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewModel.expired(); }, kWaitMs));
}

TEST_F(SessionWindowsTest, CertificateWindowShowsAFailedCompanyListAndTheServiceCompanies) {
    SignIn();
    // Only the first company-list request gets a 500. The second dialog below gets the real list.
    simulator->AddFault("GET /v1/companies:status=500:count=1");
    CertificateSelectionDialog failing(CertificateQueriesFor(*session), {}, main.get());
    auto* status = Child<QLabel>(&failing, "statusLabel");
    auto failed = failing.ShowAsync();
    // The status reads as this fixed prefix followed by the error text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("Error cargando compañías: "); }, kWaitMs));
    failing.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.isReady(); }, kWaitMs));

    CertificateSelectionDialog window(CertificateQueriesFor(*session), {}, main.get());
    auto shown = window.ShowAsync();
    auto* companies = Child<QComboBox>(&window, "CompanyComboBox");
    auto* available = Child<QListWidget>(&window, "availableList");
    // The available list fills only after a company is selected, so waiting for it also means the
    // company combo is filled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return available->count() > 0; }, kWaitMs));
    EXPECT_EQ(companies->itemText(0), "Bodegas Norte S.A.");
    window.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isReady(); }, kWaitMs));
}

TEST_F(SessionWindowsTest, ASlowFirstCompanyIsOvertakenByTheSecond) {
    SignIn();
    // The first company's groups come late; the user picks the second company meanwhile.
    simulator->AddFault("GET /v1/company-certificates/groups:delay=1500:count=1");
    CertificateQueries queries = CertificateQueriesFor(*session);
    // The counter is shared because both lambdas are copied into queries and then into the window,
    // and all copies must update the same count.
    auto answered = std::make_shared<std::atomic<int>>(0);
    // Wraps the session's group query so that every answer increments the counter on its way to
    // the window.
    queries.GetCertificateGroups = [inner = queries.GetCertificateGroups, answered](std::string id) {
        auto future = inner(std::move(id));
        // Counts answers as they arrive, before the window sees them.
        return future.then(QtFuture::Launch::Sync, [answered](std::vector<agent::CertificateGroupDto> groups) {
            ++*answered;
            return groups;
        });
    };
    CertificateSelectionDialog window(queries, {}, main.get());
    auto* companies = Child<QComboBox>(&window, "CompanyComboBox");
    auto* groups = Child<QComboBox>(&window, "GroupComboBox");
    auto* available = Child<QListWidget>(&window, "availableList");
    auto shown = window.ShowAsync();
    ASSERT_TRUE(QTest::qWaitFor([&] { return companies->count() == 2; }, kWaitMs));
    // The first company's group request has reached the simulator and is held by the delay when
    // the user switches companies.
    ASSERT_TRUE(simulator->WaitForRequests("GET /v1/company-certificates/groups", 1));
    companies->setCurrentIndex(1);  // Industrias Acme S.L.
    // Both answers, the slow first one and the fast second one, must have arrived; the available
    // list is then filled for the company now selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return *answered == 2 && available->count() > 0; }, kWaitMs));
    // Lets any queued handling of the late first answer run before the checks, so an overwrite by
    // the first company would show up.
    QCoreApplication::processEvents();
    EXPECT_EQ(companies->currentText(), "Industrias Acme S.L.");
    // The group combo holds the second company's groups, with that group at index 2.
    EXPECT_EQ(groups->findText("Facturación"), 2);
    // Every available entry belongs to the second company; none comes from the late first answer.
    for (int i = 0; i < available->count(); ++i)
        EXPECT_TRUE(available->item(i)->text().startsWith("ACME")) << available->item(i)->text().toStdString();
    window.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isReady(); }, kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui
