#pragma once

#include <string_view>

#include "platform/Crypto.h"

namespace zentrika::platform {

// Reads exactly one X.509 certificate from text, in any of the forms a certificate's public
// part travels in:
//   - PEM: one "CERTIFICATE" block (explanatory text around it is allowed, a second block of
//     any type is not);
//   - bare Base64 of the DER encoding (line breaks and other white space allowed);
//   - hexadecimal text of the DER encoding (either case, white space allowed).
// The DER must be one certificate with nothing after it. Anything else is a format error whose
// message never repeats the text (it could hold something that is not meant to be shown).
crypto::X509Certificate ParseCertificateText(std::string_view text);

}  // namespace zentrika::platform
