// The master password view model: prefill from the remembered password, accept and cancel, and
// the change request that runs once at a time, driven through a future the test completes.

#include <gtest/gtest.h>

#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "agent/ui/MasterPasswordViewModel.h"
#include "platform/Error.h"

namespace zentrika::ui {
namespace {

// A change request the test answers by hand.
struct PendingChangeRequest {
    int calls = 0;
    std::shared_ptr<QPromise<std::string>> promise;
    // An empty remembered string means nothing is remembered, and the loader returns false without
    // touching out.
    MasterPasswordOperations Operations(std::string remembered = {}) {
        MasterPasswordOperations operations;
        operations.TryLoadMasterPassword = [remembered](SecretString& out) {
            if (remembered.empty()) return false;
            out = remembered;
            return true;
        };
        // Captures this; every call counts itself and replaces promise, so Answer and Fail always
        // settle the newest request.
        operations.RequestMasterPasswordChange = [this] {
            ++calls;
            promise = std::make_shared<QPromise<std::string>>();
            promise->start();
            return promise->future();
        };
        return operations;
    }
    // finish after addResult makes the future ready, and the view model reacts to that
    // asynchronously, which is why the tests wait with qWaitFor.
    void Answer(const std::string& text) {
        promise->addResult(text);
        promise->finish();
    }
    void Fail(const Error& error) {
        promise->setException(std::make_exception_ptr(error));
        promise->finish();
    }
};

// A remembered password with spaces and ñ is kept byte for byte and ticks remember.
TEST(MasterPasswordViewModelTest, PrefillsTheRememberedPasswordAndTicksRemember) {
    PendingChangeRequest service;
    auto vm = MasterPasswordViewModel::Create(service.Operations("  clave ñ  "));
    EXPECT_EQ(vm->MasterPassword(), "  clave ñ  ");
    EXPECT_TRUE(vm->RememberMasterPassword());

    auto empty = MasterPasswordViewModel::Create(service.Operations());
    EXPECT_EQ(empty->MasterPassword(), "");
    EXPECT_FALSE(empty->RememberMasterPassword());
    EXPECT_EQ(empty->StatusMessage(), "");
    EXPECT_FALSE(empty->IsRequestingMasterPasswordChange());

    // Here the loader reports success but leaves the secret empty, which counts as nothing
    // remembered; no change request is set because only construction is exercised.
    MasterPasswordOperations yesButEmpty;
    yesButEmpty.TryLoadMasterPassword = [](SecretString&) { return true; };
    auto none = MasterPasswordViewModel::Create(yesButEmpty);
    EXPECT_EQ(none->MasterPassword(), "");
    EXPECT_FALSE(none->RememberMasterPassword());
}

TEST(MasterPasswordViewModelTest, AcceptNeedsAPasswordAndPassesItUnchanged) {
    PendingChangeRequest service;
    auto vm = MasterPasswordViewModel::Create(service.Operations());
    std::vector<MasterPasswordCloseRequest> closes;
    QObject::connect(vm.get(), &MasterPasswordViewModel::closeRequested,
                     [&](const MasterPasswordCloseRequest& r) { closes.push_back(r); });
    // Empty, spaces only, and tab plus newline are all refused with the same message, and none of
    // them emits closeRequested.
    for (const char* blank : {"", "   ", "\t\n"}) {
        vm->SetMasterPassword(blank);
        vm->ExecuteAccept();
        EXPECT_EQ(vm->StatusMessage(), "Debe ingresar una contraseña maestra.") << blank;
    }
    EXPECT_TRUE(closes.empty());
    vm->SetMasterPassword(" secreto ");
    vm->SetRememberMasterPassword(true);
    vm->ExecuteAccept();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].Accepted);
    EXPECT_EQ(closes[0].MasterPassword.view(), " secreto ");
    EXPECT_TRUE(closes[0].RememberMasterPassword);
    // A successful accept does not clear the refusal message left by the blank attempts.
    EXPECT_EQ(vm->StatusMessage(), "Debe ingresar una contraseña maestra.");  // left as it was

    // Cancel ignores what was typed and ticked: it closes with an empty password and remember
    // false.
    vm->ExecuteCancel();
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_FALSE(closes[1].Accepted);
    EXPECT_EQ(closes[1].MasterPassword.view(), "");
    EXPECT_FALSE(closes[1].RememberMasterPassword);
}

TEST(MasterPasswordViewModelTest, ChangeRequestRunsOnceAtATimeAndShowsAnswerOrError) {
    PendingChangeRequest service;
    auto vm = MasterPasswordViewModel::Create(service.Operations());
    // The spy counts changes of the running flag: 1 after the two starts shows the second call
    // emitted nothing, and 2 after the answer shows it ended once.
    QSignalSpy canRequestChanges(vm.get(), &MasterPasswordViewModel::isRequestingMasterPasswordChangeChanged);
    // Preset so the test can see that starting a request clears the status.
    vm->SetStatusMessage("anterior");

    vm->ExecuteRequestMasterPasswordChange();
    vm->ExecuteRequestMasterPasswordChange();  // a second click before the answer
    EXPECT_EQ(service.calls, 1);
    EXPECT_TRUE(vm->IsRequestingMasterPasswordChange());
    EXPECT_FALSE(vm->CanRequestMasterPasswordChange());
    // The same state is readable through the Qt property system, which the dialog's bindings can
    // use.
    EXPECT_FALSE(vm->property("canRequestMasterPasswordChange").toBool());
    EXPECT_EQ(vm->StatusMessage(), "");
    EXPECT_EQ(canRequestChanges.count(), 1);

    service.Answer("Solicitud enviada correctamente.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->IsRequestingMasterPasswordChange(); }, 30000));
    EXPECT_EQ(vm->StatusMessage(), "Solicitud enviada correctamente.");
    EXPECT_TRUE(vm->CanRequestMasterPasswordChange());
    EXPECT_EQ(canRequestChanges.count(), 2);

    vm->ExecuteRequestMasterPasswordChange();
    EXPECT_EQ(service.calls, 2);
    service.Fail(Error::InvalidState("No hay token de acceso."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->IsRequestingMasterPasswordChange(); }, 30000));
    EXPECT_EQ(vm->StatusMessage(), "No hay token de acceso.");
    EXPECT_TRUE(vm->CanRequestMasterPasswordChange());

    // A request whose operation was cancelled (the agent shutting down) ends with a text too.
    vm->ExecuteRequestMasterPasswordChange();
    // Cancelling the future ends the request too, and the status then shows the cancellation text
    // rather than staying empty.
    service.promise->future().cancel();
    service.promise->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->IsRequestingMasterPasswordChange(); }, 30000));
    EXPECT_EQ(vm->StatusMessage(), "La operación fue cancelada.");
}

TEST(MasterPasswordViewModelTest, AnswerArrivingAfterTheOwnerLetGoIsHarmless) {
    PendingChangeRequest service;
    std::weak_ptr<MasterPasswordViewModel> weak;
    {
        auto vm = MasterPasswordViewModel::Create(service.Operations());
        weak = vm;
        int seen = 0;
        // A connection with a context object is removed when that object is destroyed, so the
        // lambda that holds the soon-dead seen by reference is never called after the scope ends.
        QObject listener;  // a dialog's connection, which ends with it
        QObject::connect(vm.get(), &MasterPasswordViewModel::statusMessageChanged, &listener,
                         [&seen] { ++seen; });
        vm->ExecuteRequestMasterPasswordChange();
    }  // the dialog and its listener are gone; the request still runs
    // The only shared pointer named in the test is gone, yet the view model is still alive, so the
    // pending request keeps it alive.
    ASSERT_FALSE(weak.expired());
    service.Answer("Solicitud enviada correctamente.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }, 30000));
}

}  // namespace
}  // namespace zentrika::ui
