#include "agent/keys/SignService.h"

#include "agent/keys/CertificateKeyUnwrapper.h"
#include "agent/keys/KeyServiceChecks.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

// SHA-256, SHA-384 or SHA-512 by the hash's length; a SHA-1 hash is not signed.
crypto::HashAlgorithm HashAlgorithmForLength(std::size_t length) {
    const auto algorithm = crypto::HashAlgorithmForDigestLength(length);
    if (!algorithm || *algorithm == crypto::HashAlgorithm::Sha1) {
        throw Error::Cryptographic("Hash no soportado");
    }
    return *algorithm;
}

}  // namespace

Bytes SignService::SignHash(ByteView hash, const std::string& keyName,
                            const crypto::SignaturePadding& padding) {
    keys_.RequireSessionAndMasterPassword();
    if (hash.empty()) throw Error::Argument("hash", "El hash a firmar es obligatorio.");
    RequireKeyName(keyName);

    Bytes signature;
    keys_.UseCertificateKey(
        keyName, UserKeysCheck::BeforeCertificateKeyRequest, [&](const crypto::RsaPrivateKey& key) {
            // Chosen only now: an unsupported length still costs the whole unwrapping.
            const crypto::HashAlgorithm algorithm = HashAlgorithmForLength(hash.size());
            signature = key.SignHash(hash, algorithm, padding, keys_.Blindings());
        });
    return signature;
}

void SignService::ClearCachedKeys() {
    keys_.ClearCachedKeys();
}

}  // namespace zentrika::agent
