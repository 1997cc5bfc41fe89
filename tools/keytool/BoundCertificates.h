#pragma once

// The certificates of the user's personal store whose key lives in a key storage provider,
// and how the key tool picks one of them.

#include <optional>
#include <string>
#include <vector>

#include "platform/certstore/CertificateContext.h"

namespace zentrika::keytool {

struct BoundCertificate {
    platform::CertificateContext context;
    std::string thumbprint;  // 40 upper-case hexadecimal digits
    std::string subject;
    std::string keyName;       // the binding's container name
    std::string providerName;  // the binding's provider name
};

// Every certificate of the store "My" bound to a key storage provider (provider type 0, a
// provider name and a key name that are not blank), in thumbprint order.
std::vector<BoundCertificate> ListBoundCertificates();

struct CertificateSelection {
    std::optional<std::string> thumbprint;  // spaces and letter case do not matter
    std::optional<std::string> keyName;     // exact
};

// "A1B2..." from "a1 b2 ...": spaces removed, letters upper case.
std::string NormalizeThumbprint(std::string_view thumbprint);

// The one certificate the selection names. Throws KeyToolError(CertificateNotFound) when the
// store holds none, when the certificate it names is not bound to a key storage provider, or
// when a key name is shared by several certificates.
BoundCertificate SelectCertificate(const CertificateSelection& selection);

}  // namespace zentrika::keytool
