#include "platform/certstore/CertificateContext.h"

#include <cerrno>

#include "platform/Error.h"
#include "platform/TextCodec.h"

namespace zentrika::platform {
namespace {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// without NUL characters: exactly the texts that convert to a NUL-terminated UTF-16 string.
bool IsStorableText(const std::string& text) {
    return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

}  // namespace

CertificateContext::CertificateContext(crypto::X509Certificate certificate)
    : certificate_(std::move(certificate)),
      der_(certificate_.Der()),
      sha1_(crypto::Digest(crypto::HashAlgorithm::Sha1, der_)) {}

CertificateContext CertificateContext::FromDer(ByteView der) {
    return CertificateContext(crypto::X509Certificate::FromDer(der));
}

std::string CertificateContext::Thumbprint() const {
    return crypto::HexUpper(sha1_);
}

void CertificateContext::SetKeyProviderInfo(const KeyProviderInfo& info) {
    for (const auto* name : {&info.containerName, &info.providerName}) {
        if (name->has_value() && !IsStorableText(**name)) {
            throw Error::Platform("The key-provider property holds a name that is not text",
                                  EINVAL);
        }
    }
    keyProviderInfo_ = info;
}

}  // namespace zentrika::platform
