#pragma once

#include <optional>
#include <string>

#include "server/ServiceInterfaces.h"

namespace zentrika::agent {

class CertificateKeyUnwrapper;

// Decrypts data with the private key of a loaded certificate, unwrapped afresh for every
// request by the same CertificateKeyUnwrapper (and company-key cache) as signing.
class DecryptService : public server::IDecryptService {
public:
    explicit DecryptService(CertificateKeyUnwrapper& keys) : keys_(keys) {}

    SecureBytes Decrypt(ByteView cipherText, const std::string& keyName,
                        const crypto::EncryptionPadding& padding) override;
    // The same, where the padding may be absent: a missing-argument error naming `padding`,
    // raised before any request.
    SecureBytes Decrypt(ByteView cipherText, const std::string& keyName,
                        const std::optional<crypto::EncryptionPadding>& padding);

    // Empties the company-key cache (the one the signing service uses too).
    void ClearCachedKeys();

private:
    CertificateKeyUnwrapper& keys_;
};

}  // namespace zentrika::agent
