// The user flows without a window: a scripted view answers the dialogs and records the
// messages, against the agent's real session and the certificate service simulator. Sign-in
// refused then accepted, the master password cancelled, wrong and right, loading, a load that
// fails (the status line keeps the loaded count), removing, the loaded list with its expiry
// marks, the restore and sign-out.

#include <gtest/gtest.h>

#include <QTest>
#include <deque>
#include <optional>

#include "agent/app/AgentSession.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/ShellFlows.h"
#include "tests/support/SimulatorProcess.h"
#include "tests/ui/SimulatorSuite.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {

using test::kWaitMs;

// Answers what the flows ask from a script and records what they show.
class ScriptedView : public IShellView {
public:
    // One recorded ShowMessageAsync call.
    struct Message {
        std::string title, text;
    };
    std::vector<Message> messages;
    // Forms submitted one after the other; when none is left the dialog is cancelled.
    std::deque<std::pair<std::string, std::string>> signInForms;
    // Message of each refused form, in submission order.
    std::vector<std::string> signInErrors;
    // Number of SignInAsync calls, that is, how many times a sign-in dialog was opened.
    int signInDialogs = 0;
    // Master password answers, in order; none: cancelled.
    std::deque<std::optional<std::string>> masterPasswords;
    // Copied into every master-password entry this view returns.
    bool rememberMasterPassword = false;
    // Given the preselection, returns the certificates chosen. When unset, nothing is chosen.
    std::function<std::vector<SelectableCertificate>(const std::vector<SelectableCertificate>&)>
        choose;
    // Preselection passed to the most recent certificate selection.
    std::vector<SelectableCertificate> lastPreselected;
    std::vector<LoadedCertificateItem> lastRemovalItems;
    // Ids returned by every removal dialog, unchanged between calls.
    std::vector<std::string> toRemove;

    QCoro::Task<> ShowMessageAsync(std::string title, std::string message) override {
        messages.push_back({std::move(title), std::move(message)});
        co_return;
    }
    // One call works through the queued forms in order. The first accepted form returns true, each
    // refusal records its Error message and moves to the next form, and an empty queue returns
    // false, like a cancel.
    QCoro::Task<bool> SignInAsync(SignInOperation signIn) override {
        ++signInDialogs;
        while (!signInForms.empty()) {
            LoginRequestModel form;
            form.UserName = signInForms.front().first;
            form.Password.Assign(signInForms.front().second);
            signInForms.pop_front();
            std::string error;
            try {
                // A refused sign-in raises Error here, and the handler below records it.
                co_await Await(signIn(form));
                co_return true;
            } catch (const Error& e) {
                error = e.message();
            }
            signInErrors.push_back(error);
        }
        co_return false;
    }
    // Takes the next queued answer. An empty queue and a queued nullopt both return nullopt, that
    // is, a cancelled dialog.
    QCoro::Task<std::optional<MasterPasswordEntry>> AskMasterPasswordAsync(
        MasterPasswordOperations) override {
        std::optional<std::string> answer;
        if (!masterPasswords.empty()) {
            answer = masterPasswords.front();
            masterPasswords.pop_front();
        }
        if (!answer) co_return std::nullopt;
        MasterPasswordEntry entry;
        entry.MasterPassword = *answer;
        entry.Remember = rememberMasterPassword;
        co_return entry;
    }
    // Records the preselection before answering, so tests can check what the flow offered as
    // already loaded.
    QCoro::Task<std::vector<SelectableCertificate>> ChooseCertificatesAsync(
        CertificateQueries, std::vector<SelectableCertificate> preselected) override {
        lastPreselected = preselected;
        co_return choose ? choose(preselected) : std::vector<SelectableCertificate>{};
    }
    QCoro::Task<std::vector<std::string>> ChooseCertificatesToRemoveAsync(
        std::vector<LoadedCertificateItem> items) override {
        lastRemovalItems = std::move(items);
        co_return toRemove;
    }
};

// Written by Drive when the flow ends. failure holds whatever the flow threw.
struct Outcome {
    bool done = false;
    std::exception_ptr failure;
};

// Catches everything, so the flow's exception is kept in outcome instead of being lost inside the
// coroutine. done is set only after failure is stored.
QCoro::Task<> Drive(QCoro::Task<> task, Outcome* outcome) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

// Runs a flow to its end on this thread's event loop; its error reaches the caller.
void RunFlow(QCoro::Task<> task) {
    Outcome outcome;
    // Drive writes into outcome through a pointer, so outcome and driver both stay in this frame
    // while the event loop runs the flow.
    auto driver = Drive(std::move(task), &outcome);
    // On timeout this returns from RunFlow without rethrowing anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, kWaitMs));
    // Rethrowing on the caller's side lets tests use EXPECT_THROW on a flow.
    if (outcome.failure) std::rethrow_exception(outcome.failure);
}

class ShellFlowsTest : public test::SimulatorSuite {
protected:
    void SetUp() override {
        simulator->ClearFaults();
        // The path is kept across OpenSession calls, so a reopened session reads what the previous
        // one saved.
        credentialFile = zentrika::test::MakeTempFolder("flows") / "credentials.bin";
        OpenSession();
    }
    void TearDown() override {
        // flows is built on *session and view, so it is released before the session is shut down.
        flows.reset();
        if (session) session->Shutdown();
        session.reset();
    }
    // Replaces the flows and the session with new ones on the same credential file, acting as a
    // program restart. The old session is shut down first.
    void OpenSession() {
        flows.reset();
        if (session) session->Shutdown();
        agent::AgentSessionOptions options;
        options.apiBaseUrl = simulator->BaseUrl();
        options.credentialFile = credentialFile;
        session = std::make_unique<agent::AgentSession>(options);
        flows = std::make_unique<ShellFlows>(*session, view, "");
    }
    // Queues the correct form and runs the login flow under the busy guard, as the tests do.
    void SignIn() {
        view.signInForms.push_back({ana["UserName"], ana["Password"]});
        RunFlow(flows->RunBusyAsync([this] { return flows->ShowLoginDialogAsync(); }));
        ASSERT_TRUE(flows->ViewModel().IsLoggedIn());
    }
    // Every certificate the user may load from the company where they also have their own.
    std::vector<SelectableCertificate> Offered() {
        // Blocks until the session's query completes.
        return session->OfferedCertificatesAsync({}).result();
    }
    std::string Status() const { return flows->ViewModel().CertificateStatus(); }

    std::filesystem::path credentialFile;
    ScriptedView view;
    std::unique_ptr<agent::AgentSession> session;
    std::unique_ptr<ShellFlows> flows;
};

TEST_F(ShellFlowsTest, ARefusedSignInShowsTheSameDialogAgainWithTheErrorThenSignsIn) {
    view.signInForms.push_back({ana["UserName"], "equivocada"});
    view.signInForms.push_back({ana["UserName"], ana["Password"]});
    RunFlow(flows->RunBusyAsync([this] { return flows->ShowLoginDialogAsync(); }));
    // Both forms went through a single dialog call, and only the first one was refused.
    EXPECT_EQ(view.signInDialogs, 1);
    ASSERT_EQ(view.signInErrors.size(), 1u);
    EXPECT_FALSE(view.signInErrors[0].empty());
    EXPECT_TRUE(flows->ViewModel().IsLoggedIn());
    EXPECT_EQ(flows->ViewModel().TokenStatus(), "Sesión iniciada correctamente");
    EXPECT_EQ(flows->ViewModel().UserEmail(), "Usuario: " + ana["Email"].get<std::string>());
    EXPECT_FALSE(flows->Shell().IsBusy());
    // The refusal is reported inside the dialog, never as a separate message.
    EXPECT_TRUE(view.messages.empty());
}

TEST_F(ShellFlowsTest, CancellingTheSignInLeavesTheAgentSignedOutAndNotBusy) {
    // No forms are queued, so the dialog is cancelled at once.
    RunFlow(flows->RunBusyAsync([this] { return flows->ShowLoginDialogAsync(); }));
    EXPECT_FALSE(flows->ViewModel().IsLoggedIn());
    EXPECT_FALSE(flows->Shell().IsBusy());
    EXPECT_EQ(flows->ViewModel().TokenStatus(), "Sin sesión activa");
}

TEST_F(ShellFlowsTest, LoadingSignedOutOnlyTellsTheUser) {
    // Fails the test if selection is ever reached while signed out.
    view.choose = [](const auto&) -> std::vector<SelectableCertificate> {
        ADD_FAILURE() << "no selection while signed out";
        return {};
    };
    RunFlow(flows->LoadCertificatesAsync());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "Error");
    EXPECT_EQ(view.messages[0].text,
              "No se ha iniciado sesión para poder cargar sus certificados.");
}

// The two ways of not giving a valid master password: cancelling (nullopt) and a wrong one. Each
// must produce the same two messages and leave no master password held.
TEST_F(ShellFlowsTest, AMasterPasswordCancelledOrWrongIsToldAndNothingIsHeld) {
    SignIn();
    struct Case {
        std::optional<std::string> answer;
        const char* message;
    };
    for (const Case& c :
         {Case{std::nullopt, "Debe ingresar una contraseña maestra para continuar."},
          Case{std::string("corta-mala"), "La contraseña maestra no es valida."}}) {
        SCOPED_TRACE(c.message);
        // Cleared for each case, so each case counts only its own messages.
        view.messages.clear();
        view.masterPasswords.push_back(c.answer);
        RunFlow(flows->RunBusyAsync([this] { return flows->LoadCertificatesAsync(); }));
        ASSERT_EQ(view.messages.size(), 2u);
        EXPECT_EQ(view.messages[0].title, "Contraseña maestra requerida");
        EXPECT_EQ(view.messages[0].text, c.message);
        EXPECT_EQ(view.messages[1].text,
                  "No se puede cargar los certificados sin una contraseña maestra valida.");
        EXPECT_FALSE(session->HasMasterPassword());
        EXPECT_FALSE(flows->Shell().IsBusy());
    }
}

TEST_F(ShellFlowsTest, LoadFailRemoveAndSignOutKeepTheLinesAndTheListTrue) {
    SignIn();
    const auto offered = Offered();
    // At least four are needed: the first load takes offered[0..3], and the removal below uses
    // indices 0 to 3.
    ASSERT_GE(offered.size(), 4u);
    view.masterPasswords.push_back(ana["MasterPassword"].get<std::string>());
    // First load: nothing is loaded, so nothing is preselected. It takes the first four offered.
    view.choose = [&](const auto& preselected) {
        EXPECT_TRUE(preselected.empty());
        return std::vector<SelectableCertificate>(offered.begin(), offered.begin() + 4);
    };
    int changes = 0;
    // Counts loadedCertificatesChanged emissions; a successful load must emit at least one.
    QObject::connect(flows.get(), &ShellFlows::loadedCertificatesChanged, [&] { ++changes; });
    RunFlow(flows->RunBusyAsync([this] { return flows->LoadCertificatesAsync(); }));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(Status(), "Certificados cargados: 4");
    EXPECT_GE(changes, 1);

    // The list: names, aliases, the company's name (not its Id), kind.
    auto rows = flows->LoadedCertificateRows();
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows keep the order in which the certificates were chosen.
        EXPECT_EQ(rows[i].Id, offered[i]->Id);
        EXPECT_EQ(rows[i].CommonName, offered[i]->CommonName);
        EXPECT_EQ(rows[i].Alias, offered[i]->Alias);
        // The Company column is the simulator's company name looked up by CompanyId.
        EXPECT_EQ(rows[i].Company,
                  simulator->Company(offered[i]->CompanyId)["Name"].get<std::string>());
    }
    // Marked against the day asked: 40 days before expiry valid, 10 days before expiring soon,
    // one second after expired.
    const auto expires = rows[0].Expires;
    using std::chrono::hours, std::chrono::seconds;
    struct Mark {
        std::chrono::system_clock::time_point now;
        LoadedCertificateRow::Expiry state;
    };
    // Marks across the boundaries: 40 days before is Valid; 29 days before and one second before
    // are ExpiringSoon; the expiry instant itself and one second after are Expired.
    for (const Mark& m :
         {Mark{expires - hours(24 * 40), LoadedCertificateRow::Expiry::Valid},
          Mark{expires - hours(24 * 29), LoadedCertificateRow::Expiry::ExpiringSoon},
          Mark{expires - seconds(1), LoadedCertificateRow::Expiry::ExpiringSoon},
          Mark{expires, LoadedCertificateRow::Expiry::Expired},
          Mark{expires + seconds(1), LoadedCertificateRow::Expiry::Expired}}) {
        // The marks depend only on the time passed in, so the cases do not depend on the clock.
        EXPECT_EQ(flows->LoadedCertificateRows(m.now)[0].State, m.state);
    }

    // A load that fails: the earlier four stay loaded and the line says they still work.
    simulator->AddFault("GET /v1/company-certificates/*/public-part:status=500");
    // Second load: the four already loaded arrive preselected, and the user asks for everything
    // offered.
    view.choose = [&](const auto& preselected) {
        EXPECT_EQ(preselected.size(), 4u);
        return std::vector<SelectableCertificate>(offered.begin(), offered.end());
    };
    RunFlow(flows->RunBusyAsync([this] { return flows->LoadCertificatesAsync(); }));
    // Cleared right after the flow, so the removal and sign-out steps run without the fault.
    simulator->ClearFaults();
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "Error obteniendo certificados");
    EXPECT_EQ(session->LoadedCertificates().size(), 4u);
    // The status is FailedLoadStatus(4): it still begins with the normal count of four, followed
    // by a note that they keep working.
    EXPECT_EQ(Status(), ShellFlows::FailedLoadStatus(4));
    EXPECT_EQ(Status().rfind("Certificados cargados: 4", 0), 0u) << Status();
    EXPECT_NE(Status().find("siguen funcionando"), std::string::npos) << Status();

    // Removing two of them.
    view.messages.clear();
    // Removes the first and third of the four loaded.
    view.toRemove = {offered[0]->Id, offered[2]->Id};
    RunFlow(flows->ShowLoadedCertificatesDialogAsync());
    // The removal dialog was given all four loaded certificates.
    EXPECT_EQ(view.lastRemovalItems.size(), 4u);
    EXPECT_EQ(Status(), "Certificados cargados: 2");
    rows = flows->LoadedCertificateRows();
    ASSERT_EQ(rows.size(), 2u);
    // The remaining two keep their original order: offered[1], then offered[3].
    EXPECT_EQ(rows[0].Id, offered[1]->Id);
    EXPECT_EQ(rows[1].Id, offered[3]->Id);

    // Signing out empties everything.
    RunFlow(flows->RunBusyAsync([this] { return flows->LogoutAsync(); }));
    EXPECT_FALSE(flows->ViewModel().IsLoggedIn());
    // After sign-out the token status reads differently from a session that was never signed in.
    EXPECT_EQ(flows->ViewModel().TokenStatus(), "No se ha iniciado sesión");
    EXPECT_EQ(flows->ViewModel().UserEmail(), "Usuario: no disponible");
    EXPECT_EQ(Status(), "Certificados no cargados");
    EXPECT_TRUE(flows->LoadedCertificateRows().empty());

    // Showing with nothing loaded only tells the user.
    view.lastRemovalItems.clear();
    // With nothing loaded, the flow only shows a message and never opens the removal dialog;
    // lastRemovalItems stays empty.
    RunFlow(flows->ShowLoadedCertificatesDialogAsync());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, "No hay certificados cargados.");
    EXPECT_TRUE(view.lastRemovalItems.empty());
}

TEST_F(ShellFlowsTest, AFailedFirstLoadSaysNothingIsLoaded) {
    SignIn();
    const auto offered = Offered();
    view.masterPasswords.push_back(ana["MasterPassword"].get<std::string>());
    simulator->AddFault("GET /v1/company-certificates/*/public-part:status=500");
    // Chooses everything offered, and all of the public-part requests fail.
    view.choose = [&](const auto&) { return offered; };
    RunFlow(flows->RunBusyAsync([this] { return flows->LoadCertificatesAsync(); }));
    simulator->ClearFaults();
    // With nothing loaded before, the failed-load status begins with the not-loaded text, not with
    // a count.
    EXPECT_EQ(Status(), ShellFlows::FailedLoadStatus(0));
    EXPECT_EQ(Status().rfind("Certificados no cargados", 0), 0u) << Status();
}

TEST_F(ShellFlowsTest, TheBusyGuardIgnoresASecondFlowAndClearsOnAnError) {
    bool secondRan = false;
    bool inner = false;
    RunFlow(flows->RunBusyAsync([&]() -> QCoro::Task<> {
        EXPECT_TRUE(flows->Shell().IsBusy());
        // This nested call arrives while the outer flow holds the guard, so its body is skipped
        // and the outer flow goes on.
        co_await flows->RunBusyAsync([&]() -> QCoro::Task<> {
            secondRan = true;
            co_return;
        });
        inner = true;
    }));
    EXPECT_TRUE(inner);
    EXPECT_FALSE(secondRan);
    EXPECT_FALSE(flows->Shell().IsBusy());
    // The body throws before its co_return. The Error passes through RunFlow to EXPECT_THROW, and
    // the guard is still released.
    EXPECT_THROW(RunFlow(flows->RunBusyAsync([]() -> QCoro::Task<> {
                     throw Error::InvalidState("fallo");
                     co_return;
                 })),
                 Error);
    EXPECT_FALSE(flows->Shell().IsBusy());
}

TEST_F(ShellFlowsTest, TheRestoreSignsInAgainOrTellsARefusal) {
    // Remembered by a sign-in with the option on.
    session
        ->SignInWithPasswordAsync(ana["UserName"], SecretString(ana["Password"].get<std::string>()),
                                  true)
        .waitForFinished();
    // The restart reads the refresh data saved by the remembering sign-in above.
    OpenSession();
    RunFlow(flows->RunBusyAsync([this] { return flows->TryRestoreSessionAsync(); }));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_TRUE(flows->ViewModel().IsLoggedIn());
    EXPECT_EQ(flows->ViewModel().UserEmail(), "Usuario: " + ana["Email"].get<std::string>());

    OpenSession();
    // Only this restore's refresh request gets a 401. The result is one message and a signed-out
    // agent.
    simulator->AddFault("POST /v1/auth/refresh:status=401:count=1");
    RunFlow(flows->RunBusyAsync([this] { return flows->TryRestoreSessionAsync(); }));
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "Inicio de sesión");
    EXPECT_EQ(view.messages[0].text, "No se ha podido iniciar sesión.");
    EXPECT_FALSE(flows->ViewModel().IsLoggedIn());
    EXPECT_EQ(flows->ViewModel().TokenStatus(), "No se ha iniciado sesión");
}

TEST_F(ShellFlowsTest, StoppedFlowsTouchNothingWhenTheirDialogAnswers) {
    SignIn();
    const auto offered = Offered();
    view.masterPasswords.push_back(ana["MasterPassword"].get<std::string>());
    view.choose = [&](const auto&) {
        // Stop() is called while the selection is open. When the selection answers with every
        // offered certificate, the flow loads none of them and leaves the status untouched.
        flows->Stop();  // the window closed while the selection was open
        return offered;
    };
    RunFlow(flows->RunBusyAsync([this] { return flows->LoadCertificatesAsync(); }));
    EXPECT_TRUE(session->LoadedCertificates().empty());
    EXPECT_EQ(Status(), "Certificados no cargados");
}

}  // namespace
}  // namespace zentrika::ui
