#pragma once

// Self-signed certificates for tests and benchmarks, made with OpenSSL.

#include <string>

#include "platform/Crypto.h"

namespace zentrika::test {

// A self-signed X.509 certificate (DER) for `key`, valid for a day, subject CN=`commonName`.
Bytes MakeSelfSignedCertificate(const crypto::RsaPrivateKey& key,
                                const std::string& commonName = "Zentrika Test");

// The same with a fresh P-256 key: a certificate whose key is not RSA.
Bytes MakeEcCertificate(const std::string& commonName = "Zentrika EC Test");

}  // namespace zentrika::test
