#pragma once

#include <optional>
#include <string>

#include "agent/keys/CertificateKeyUnwrapper.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::agent {

class CertService;
class MasterPasswordService;
class ZentrikaApiSessionService;

// Decrypts data with the private key of a loaded certificate, unwrapped afresh for every
// request through the same key hierarchy as signing, with a company-key cache of its own.
class DecryptService : public server::IDecryptService {
public:
    DecryptService(ZentrikaApiSessionService& session, MasterPasswordService& masterPassword,
                   CertService& certificates);

    SecureBytes Decrypt(ByteView cipherText, const std::string& keyName,
                        const crypto::EncryptionPadding& padding) override;
    // The same, where the padding may be absent: a missing-argument error naming `padding`,
    // raised before any request.
    SecureBytes Decrypt(ByteView cipherText, const std::string& keyName,
                        const std::optional<crypto::EncryptionPadding>& padding);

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
