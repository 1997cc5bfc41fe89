#pragma once

// The two ways an application of this system reaches a key, as the soak run's applications use
// them: the key storage provider's function table and the PKCS#11 module, each loaded into the
// application's process with dlopen. A key is opened on first use and kept; after a failure it
// is dropped and opened again on the next use, as applications do.

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"

namespace zentrika::soak {

// A certificate the agent serves: the key name the provider passes to the agent, the
// thumbprint (the PKCS#11 object id) and the certificate itself, to verify results with.
struct SoakCertificate {
    std::string keyName;
    std::string thumbprint;
    crypto::RsaPublicKey publicKey;
};

// A failed call: the entry and its status.
class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SoakClient {
public:
    virtual ~SoakClient() = default;
    // A signature over `hash` (a digest of `message` with `algorithm`): PKCS#1 v1.5 or PSS
    // with a salt as long as the hash.
    virtual Bytes Sign(const SoakCertificate& certificate, ByteView message, ByteView hash,
                       crypto::HashAlgorithm algorithm, bool pss) = 0;
    // PKCS#1 v1.5, or OAEP with SHA-1 and no label.
    virtual SecureBytes Decrypt(const SoakCertificate& certificate, ByteView ciphertext,
                                bool oaep) = 0;
    // After a failure: the key (and for the module its session) is opened again next time.
    virtual void Forget(const SoakCertificate& certificate) = 0;
};

std::unique_ptr<SoakClient> MakeProviderClient();
std::unique_ptr<SoakClient> MakePkcs11Client();

}  // namespace zentrika::soak
