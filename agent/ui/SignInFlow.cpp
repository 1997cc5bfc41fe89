/*
 * Shows the login dialog repeatedly until a sign-in succeeds (true) or the user cancels or the
 * dialog is destroyed (false); each refused sign-in puts its error text in the dialog's status
 * line.
 */
#include "agent/ui/SignInFlow.h"

#include <QPointer>

#include "agent/ui/AwaitFuture.h"
#include "agent/ui/ErrorText.h"
#include "agent/ui/LoginDialog.h"

namespace zentrika::ui {

QCoro::Task<bool> RunSignInLoopAsync(LoginDialog* dialog, SignInOperation signIn) {
    // The dialog can be destroyed during any wait, so each resume checks the guard before using
    // it.
    QPointer<LoginDialog> guard(dialog);
    while (guard) {
        const bool accepted = co_await guard->ShowAsync();
        if (!guard || !accepted || !guard->LoginRequest()) co_return false;
        // Copied so the sign-in does not depend on the dialog while it runs.
        const LoginRequestModel request = *guard->LoginRequest();
        try {
            co_await Await(signIn(request));
            co_return true;
        } catch (...) {
            const std::string message = ErrorText(std::current_exception());
            if (!guard) co_return false;
            guard->SetStatusMessage(message);
        }
    }
    co_return false;
}

}  // namespace zentrika::ui
