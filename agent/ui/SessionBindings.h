#pragma once

// The window's operations bound to the agent's session (the application layer): the sign-in,
// the master password dialog's reader and change request, the certificate queries.

#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/MasterPasswordViewModel.h"
#include "agent/ui/SignInFlow.h"

namespace zentrika::agent {
class AgentSession;
}

namespace zentrika::ui {

// Password sign-in, or the company's identity provider when the form asks for it.
SignInOperation SignInOperationFor(agent::AgentSession& session);
// The remembered master password and the change request.
MasterPasswordOperations MasterPasswordOperationsFor(agent::AgentSession& session);
// Companies, groups, the company's certificates and the user's own.
CertificateQueries CertificateQueriesFor(agent::AgentSession& session);

}  // namespace zentrika::ui
