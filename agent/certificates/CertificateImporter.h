#pragma once

#include <string>

#include "agent/api/ApiModels.h"
#include "platform/certstore/CertificateContext.h"

namespace zentrika::agent {

// The store side of loading one certificate: reads the public part the service returned and
// places the certificate in the user's personal store, bound to the key storage provider
// under the certificate's Id.
class CertificateImporter {
public:
    CertificateImporter() = delete;

    // Reads the public part without importing it: the checks and errors of ImportPublicPart.
    static platform::CertificateContext ReadPublicPart(const std::string& certificateId,
                                                       const std::string& publicPart);
    // `publicPart` is PEM, bare Base64 or hexadecimal DER text of exactly one X.509
    // certificate. A blank text is an invalid-state error "No se pudo obtener la parte pública
    // del certificado <Id>."; text that is not one certificate is a format error; in both
    // cases nothing is imported. Returns the certificate as bound.
    static platform::CertificateContext ImportPublicPart(const std::string& certificateId,
                                                         const std::string& publicPart);

    // The same for a loaded certificate's record (its Id and PublicPart).
    static platform::CertificateContext ImportFromPublicPart(
        const CertificateWithPublicDto& certificate);
};

}  // namespace zentrika::agent
