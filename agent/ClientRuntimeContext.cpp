/*
 * Builds the services the program shares, in the order their members are declared. It also resets
 * each one to the signed-out state on request.
 */
#include "agent/ClientRuntimeContext.h"

#include "agent/SavedSessionCredentialStore.h"

namespace zentrika::agent {

// A null credential store is replaced by a SavedSessionCredentialStore over its default store, so
// the session service always receives one.
ClientRuntimeContext::ClientRuntimeContext(std::string apiBaseUrl,
                                           std::shared_ptr<ICredentialStore> credentialStore,
                                           ZentrikaApiSessionOptions sessionOptions)
    : sessionService_(std::move(apiBaseUrl),
                      credentialStore ? std::move(credentialStore)
                                      : std::make_shared<SavedSessionCredentialStore>(),
                      std::move(sessionOptions)),
      masterPasswordService_(sessionService_),
      keyUnwrapper_(sessionService_, masterPasswordService_, certService_),
      signService_(keyUnwrapper_),
      certService_(),
      decryptService_(keyUnwrapper_) {}

void ClientRuntimeContext::ClearSession() {
    // Clearing the token first means no call made after this point can reach the API with the old
    // session, while the later steps drop what was unlocked with it.
    sessionService_.SetCurrentToken(nullptr);
    sessionService_.SetCurrentUserKeys(nullptr);
    masterPasswordService_.Clear();
    keyUnwrapper_.ClearCachedKeys();
    certService_.Clear();
}

}  // namespace zentrika::agent
