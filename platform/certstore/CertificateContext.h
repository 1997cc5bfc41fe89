#pragma once

#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"
#include "platform/certstore/KeyProviderInfo.h"

namespace zentrika::platform {

// One certificate with its properties, in memory or as read from a store. Copies are
// independent: setting a property on one never changes another or the store.
class CertificateContext {
public:
    explicit CertificateContext(crypto::X509Certificate certificate);
    // Parses one DER-encoded X.509 certificate (cryptographic error when it is not one).
    static CertificateContext FromDer(ByteView der);

    const crypto::X509Certificate& Certificate() const { return certificate_; }
    const Bytes& Der() const { return der_; }
    // SHA-1 of the DER encoding.
    const Bytes& Sha1Hash() const { return sha1_; }
    // The SHA-1 hash as 40 upper-case hexadecimal digits.
    std::string Thumbprint() const;

    // Attaches the key-provider property. Names must be text a native record can carry
    // (valid UTF-8 without NUL characters): otherwise a platform error with code EINVAL, and
    // the context keeps its previous property.
    void SetKeyProviderInfo(const KeyProviderInfo& info);
    void RemoveKeyProviderInfo() { keyProviderInfo_.reset(); }
    const std::optional<KeyProviderInfo>& GetKeyProviderInfo() const { return keyProviderInfo_; }

private:
    crypto::X509Certificate certificate_;
    Bytes der_;
    Bytes sha1_;
    std::optional<KeyProviderInfo> keyProviderInfo_;
};

}  // namespace zentrika::platform
