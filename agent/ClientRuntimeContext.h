#pragma once

#include <memory>
#include <string>

#include "agent/api/ICredentialStore.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/certificates/CertService.h"
#include "agent/keys/CertificateKeyUnwrapper.h"
#include "agent/keys/DecryptService.h"
#include "agent/keys/MasterPasswordService.h"
#include "agent/keys/SignService.h"

namespace zentrika::agent {

// The composition root: the one instance of each service the user interface and the pipe
// server share, created together in this order — session, master password, signing,
// certificate registry, decryption — and kept, never replaced, while the program's session
// (AgentSession) lives. The signing and decryption services are thin entry points over the
// one key path held here (CertificateKeyUnwrapper: the key hierarchy, one company-key cache).
class ClientRuntimeContext {
public:
    // The services for the given API address. Without a credential store the session is
    // remembered in the user's credential file.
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
    // The key path both key services share.
    CertificateKeyUnwrapper& KeyUnwrapper() { return keyUnwrapper_; }

    // Returns every service to the signed-out state, in this order: token and user keys,
    // master password, company-key cache (the signing and decryption services share it),
    // registry. Leaves the certificate
    // store, the remembered credentials and the pipe server alone. Takes no lock of its own:
    // a key operation running meanwhile fails or succeeds by the services' own rules.
    void ClearSession();

private:
    // Declared in creation order (and destroyed in the reverse one). The key path is handed
    // the registry before the registry is constructed; it only keeps the reference.
    ZentrikaApiSessionService sessionService_;
    agent::MasterPasswordService masterPasswordService_;
    CertificateKeyUnwrapper keyUnwrapper_;
    agent::SignService signService_;
    agent::CertService certService_;
    agent::DecryptService decryptService_;
};

}  // namespace zentrika::agent
