#pragma once

#include <chrono>
#include <string>

#include "platform/Crypto.h"

namespace zentrika::demo {

// The subject of an issued certificate.
struct CertificateSubject {
    std::string commonName;
    std::string organization;
    std::string email;  // optional: put in the subject alternative name
};

// A self-signed demo certification authority that issues end-entity certificates for
// signing and encryption (RSA keys, SHA-256 signatures).
class DemoCa {
public:
    DemoCa(crypto::RsaPrivateKey key, std::chrono::system_clock::time_point now);

    const crypto::X509Certificate& Certificate() const { return certificate_; }

    crypto::X509Certificate Issue(const CertificateSubject& subject,
                                  const crypto::RsaPublicKey& subjectKey,
                                  std::chrono::system_clock::time_point notBefore,
                                  std::chrono::system_clock::time_point notAfter) const;

    // A TLS server certificate for the loopback names: DNS "localhost", IP 127.0.0.1 and ::1.
    crypto::X509Certificate IssueLoopbackServer(const crypto::RsaPublicKey& serverKey,
                                                std::chrono::system_clock::time_point notBefore,
                                                std::chrono::system_clock::time_point notAfter) const;

private:
    crypto::RsaPrivateKey key_;
    crypto::X509Certificate certificate_;
};

// The certificate's notAfter instant.
std::chrono::system_clock::time_point NotAfter(const crypto::X509Certificate& certificate);

}  // namespace zentrika::demo
