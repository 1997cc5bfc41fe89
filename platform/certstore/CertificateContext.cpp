#include "platform/certstore/CertificateContext.h"

#include <cerrno>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// without NUL characters: exactly the texts that convert to a NUL-terminated UTF-16 string.
bool IsStorableText(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == 0) return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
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
