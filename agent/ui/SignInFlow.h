#pragma once

// The sign-in loop of the main window: one login dialog shows until the user signs in or
// cancels. After a failed sign-in the same dialog comes back with the error in its status line
// and the entries kept (the password box empty: it is never put back).

#include <QFuture>
#include <functional>

#include <qcoro/qcorotask.h>

#include "agent/ui/LoginViewModel.h"

namespace zentrika::ui {

class LoginDialog;

// Signs in with the accepted form: with the password, or through the company's identity
// provider when UsesCompanyIdentityProvider is set. Fails with the text to show.
using SignInOperation = std::function<QFuture<void>(const LoginRequestModel& request)>;

// True once signed in; false when the user cancelled or the dialog went away.
QCoro::Task<bool> RunSignInLoopAsync(LoginDialog* dialog, SignInOperation signIn);

}  // namespace zentrika::ui
