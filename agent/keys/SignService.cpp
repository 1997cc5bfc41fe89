#include "agent/keys/SignService.h"

#include "agent/keys/KeyServiceChecks.h"
#include "platform/Error.h"
#include "platform/StageTiming.h"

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

SignService::SignService(ZentrikaApiSessionService& session, MasterPasswordService& masterPassword,
                         CertService& certificates)
    : session_(session),
      masterPassword_(masterPassword),
      unwrapper_(session, masterPassword, certificates) {}

Bytes SignService::SignHash(ByteView hash, const std::string& keyName,
                            const crypto::SignaturePadding& padding) {
    const stage_timing::ScopedStage timing(stage_timing::Stage::KeyOperation);
    RequireSessionAndMasterPassword(session_, masterPassword_);
    if (hash.empty()) throw Error::Argument("hash", "El hash a firmar es obligatorio.");
    RequireKeyName(keyName);

    Bytes signature;
    unwrapper_.UseCertificateKey(
        keyName, UserKeysCheck::BeforeCertificateKeyRequest, [&](const crypto::RsaPrivateKey& key) {
            // Chosen only now: an unsupported length still costs the whole unwrapping.
            const crypto::HashAlgorithm algorithm = HashAlgorithmForLength(hash.size());
            const stage_timing::ScopedStage rsa(stage_timing::Stage::RsaSteps);
            signature = key.SignHash(hash, algorithm, padding, unwrapper_.Blindings());
        });
    return signature;
}

void SignService::ClearCachedKeys() {
    unwrapper_.ClearCachedKeys();
}

}  // namespace zentrika::agent
