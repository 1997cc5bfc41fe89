/*
 * Turns a certificate's public-part text into a certificate context and stores it in the user's
 * personal store, bound to the agent's key storage provider (kZentrikaKspProviderName) under the
 * certificate's Id. ImportFromPublicPart and ImportPublicPart both go through ReadPublicPart,
 * which checks and parses the text. CertUtil::ImportCertificateWithKsp then binds and stores the
 * certificate.
 */
#include "agent/certificates/CertificateImporter.h"

#include <algorithm>

#include "agent/certificates/CertUtil.h"
#include "platform/Error.h"
#include "platform/certstore/CertificateText.h"

namespace zentrika::agent {
namespace {

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace

platform::CertificateContext CertificateImporter::ReadPublicPart(const std::string& certificateId,
                                                                 const std::string& publicPart) {
    // Blank text, including the empty string, fails before parsing, so the error names the
    // certificate Id rather than a parse failure.
    if (IsBlank(publicPart)) {
        throw Error::InvalidState("No se pudo obtener la parte pública del certificado " +
                                  certificateId + ".");
    }
    return platform::CertificateContext(platform::ParseCertificateText(publicPart));
}

platform::CertificateContext CertificateImporter::ImportPublicPart(const std::string& certificateId,
                                                                   const std::string& publicPart) {
    platform::CertificateContext certificate = ReadPublicPart(certificateId, publicPart);
    // The certificate Id also serves as the key container name in the binding.
    CertUtil::ImportCertificateWithKsp(certificate, certificateId,
                                       std::string(kZentrikaKspProviderName));
    // Returned after the import, so the caller holds the same context that received the provider
    // record.
    return certificate;
}

platform::CertificateContext CertificateImporter::ImportFromPublicPart(
    const CertificateWithPublicDto& certificate) {
    return ImportPublicPart(certificate.Id, certificate.PublicPart);
}

}  // namespace zentrika::agent
