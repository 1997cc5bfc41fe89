/*
 * Adapts AgentSession to the callback sets the dialogs take. Each function returns lambdas that
 * capture the session by reference and forward to its asynchronous calls, so the dialogs and view
 * models never see the session type.
 */
#include "agent/ui/SessionBindings.h"

#include "agent/app/AgentSession.h"

namespace zentrika::ui {

// The session outlives every window of the program (it is built before the main window and
// shut down after it), so the operations hold it by reference.

SignInOperation SignInOperationFor(agent::AgentSession& session) {
    // The form chooses the path: the identity provider path passes CompanyId and no password,
    // while the password path passes Password and ignores CompanyId.
    return [&session](const LoginRequestModel& request) -> QFuture<void> {
        if (request.UsesCompanyIdentityProvider)
            return session.SignInWithIdentityProviderAsync(request.UserName, request.CompanyId,
                                                           request.RememberCredentials);
        return session.SignInWithPasswordAsync(request.UserName, request.Password,
                                               request.RememberCredentials);
    };
}

MasterPasswordOperations MasterPasswordOperationsFor(agent::AgentSession& session) {
    MasterPasswordOperations operations;
    // Turns the session's optional into the loader's bool-and-out shape; a missing or empty
    // password answers false and leaves out untouched.
    operations.TryLoadMasterPassword = [&session](SecretString& out) {
        std::optional<SecretString> remembered = session.RememberedMasterPassword();
        if (!remembered || remembered->empty()) return false;
        // The move hands the buffer over rather than copying the password.
        out = std::move(*remembered);
        return true;
    };
    // The future is passed on as is; the view model shows its text, or its failure's message, in
    // the status line.
    operations.RequestMasterPasswordChange = [&session] {
        return session.RequestMasterPasswordChangeAsync();
    };
    return operations;
}

CertificateQueries CertificateQueriesFor(agent::AgentSession& session) {
    CertificateQueries queries;
    queries.GetCompanies = [&session] { return session.CompaniesAsync(); };
    // The company Id is taken by value and moved into the session call.
    queries.GetCertificateGroups = [&session](std::string companyId) {
        return session.CertificateGroupsAsync(std::move(companyId));
    };
    queries.GetCompanyCertificates = [&session](std::string companyId,
                                                std::optional<std::string> groupId) {
        return session.CompanyCertificatesAsync(std::move(companyId), std::move(groupId));
    };
    queries.GetMyCertificates = [&session](std::string companyId) {
        return session.MyCertificatesAsync(std::move(companyId));
    };
    return queries;
}

}  // namespace zentrika::ui
