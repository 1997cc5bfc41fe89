#pragma once

#include <string>

#include "agent/keys/CertificateKeyUnwrapper.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::agent {

class CertService;
class MasterPasswordService;
class ZentrikaApiSessionService;

// Signs a precomputed hash with the private key of a loaded certificate, unwrapped afresh for
// every request (see CertificateKeyUnwrapper). Runs synchronously on the pipe thread and
// blocks on its API requests; ClearCachedKeys may come from the UI thread at any time.
class SignService : public server::ISignService {
public:
    SignService(ZentrikaApiSessionService& session, MasterPasswordService& masterPassword,
                CertService& certificates);

    // The hash algorithm follows from the hash length: 32 bytes SHA-256, 48 SHA-384, 64
    // SHA-512; any other length fails with "Hash no soportado" once the key is unwrapped.
    // `padding` is used as given (PKCS#1 v1.5, or PSS with its salt length).
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding& padding) override;

    // Empties this service's company-key cache.
    void ClearCachedKeys();

    // Test seam: sees each intermediate secret wiped before it is freed.
    void SetSecretCleanupObserver(SecretCleanupObserver observer) {
        unwrapper_.SetSecretCleanupObserver(std::move(observer));
    }

private:
    ZentrikaApiSessionService& session_;
    MasterPasswordService& masterPassword_;
    CertificateKeyUnwrapper unwrapper_;
};

}  // namespace zentrika::agent
