#pragma once

// The encoded fields of an X.509 certificate that token interfaces hand out as they are:
// subject and issuer names, serial number, and the subject's common name as text.

#include <optional>
#include <string>

#include "platform/Crypto.h"

namespace zentrika::platform {

// DER of the subject Name.
Bytes SubjectNameDer(const crypto::X509Certificate& certificate);
// DER of the issuer Name.
Bytes IssuerNameDer(const crypto::X509Certificate& certificate);
// DER of the serial number INTEGER (tag, length and contents).
Bytes SerialNumberDer(const crypto::X509Certificate& certificate);
// The subject's (last) common name as UTF-8; none when the subject has none.
std::optional<std::string> SubjectCommonName(const crypto::X509Certificate& certificate);

}  // namespace zentrika::platform
