#pragma once

#include <memory>
#include <string>

#include "agent/api/ICredentialStore.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/certificates/CertService.h"
#include "agent/keys/DecryptService.h"
#include "agent/keys/MasterPasswordService.h"
#include "agent/keys/SignService.h"

namespace zentrika::agent {

// The composition root: the one instance of each service the user interface and the pipe
// server share, created together in this order — session, master password, signing,
// certificate registry, decryption — and kept, never replaced, until the process ends.
// The signing and decryption services and the master password service work with the
// instances held here.
class ClientRuntimeContext {
public:
    // The one context of the program: the one its application layer (AgentSession) built
    // and registered with SetCurrent. A program that registered none gets a process-wide one,
    // created on first use with the API address of the client settings (which loads the
    // settings file when that has not happened yet) and never destroyed.
    static ClientRuntimeContext& Current();
    // Registers `context` as the program's own (the caller keeps it alive while it is
    // registered); null withdraws the registration. Returns false, changing nothing, when
    // another context is registered already.
    static bool SetCurrent(ClientRuntimeContext* context);

    // A context of its own for the given API address (the process-wide one uses this too).
    // Without a credential store the session is remembered in the user's credential file.
    explicit ClientRuntimeContext(std::string apiBaseUrl,
                                  std::shared_ptr<ICredentialStore> credentialStore = nullptr,
                                  ZentrikaApiSessionOptions sessionOptions = {});
    ClientRuntimeContext(const ClientRuntimeContext&) = delete;
    ClientRuntimeContext& operator=(const ClientRuntimeContext&) = delete;

    ZentrikaApiSessionService& SessionService() { return sessionService_; }
    agent::MasterPasswordService& MasterPasswordService() { return masterPasswordService_; }
    agent::SignService& SignService() { return signService_; }
    agent::CertService& CertService() { return certService_; }
    agent::DecryptService& DecryptService() { return decryptService_; }

    // Returns every service to the signed-out state, in this order: token and user keys,
    // master password, signing cache, decryption cache, registry. Leaves the certificate
    // store, the remembered credentials and the pipe server alone. Takes no lock of its own:
    // a key operation running meanwhile fails or succeeds by the services' own rules.
    void ClearSession();

private:
    // Declared in creation order (and destroyed in the reverse one). The signing service is
    // handed the registry before the registry is constructed; it only keeps the reference.
    ZentrikaApiSessionService sessionService_;
    agent::MasterPasswordService masterPasswordService_;
    agent::SignService signService_;
    agent::CertService certService_;
    agent::DecryptService decryptService_;
};

}  // namespace zentrika::agent
