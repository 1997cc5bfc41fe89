#pragma once

#include <string>

#include "server/ServiceInterfaces.h"

namespace zentrika::agent {

class CertificateKeyUnwrapper;

// Signs a precomputed hash with the private key of a loaded certificate, unwrapped afresh for
// every request by the agent's one CertificateKeyUnwrapper (shared with DecryptService, and so
// is its company-key cache). Runs synchronously on a pipe worker and blocks on its API
// requests; ClearCachedKeys may come from any thread at any time.
class SignService : public server::ISignService {
public:
    explicit SignService(CertificateKeyUnwrapper& keys) : keys_(keys) {}

    // The hash algorithm follows from the hash length: 32 bytes SHA-256, 48 SHA-384, 64
    // SHA-512; any other length fails with "Hash no soportado" once the key is unwrapped.
    // `padding` is used as given (PKCS#1 v1.5, or PSS with its salt length).
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding& padding) override;

    // Empties the company-key cache (the one the decryption service uses too).
    void ClearCachedKeys();

private:
    CertificateKeyUnwrapper& keys_;
};

}  // namespace zentrika::agent
