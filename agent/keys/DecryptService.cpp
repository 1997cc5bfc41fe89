#include "agent/keys/DecryptService.h"

#include "agent/keys/CertificateKeyUnwrapper.h"
#include "agent/keys/KeyServiceChecks.h"
#include "platform/Error.h"

namespace zentrika::agent {

SecureBytes DecryptService::Decrypt(ByteView cipherText, const std::string& keyName,
                                    const crypto::EncryptionPadding& padding) {
    return Decrypt(cipherText, keyName, std::optional<crypto::EncryptionPadding>(padding));
}

SecureBytes DecryptService::Decrypt(ByteView cipherText, const std::string& keyName,
                                    const std::optional<crypto::EncryptionPadding>& padding) {
    keys_.RequireSessionAndMasterPassword();
    if (cipherText.empty()) {
        throw Error::Argument("cipherText", "El texto cifrado es obligatorio.");
    }
    RequireKeyName(keyName);
    if (!padding) throw Error::MissingArgument("padding");

    SecureBytes plaintext;
    // The certificate key is requested before the user keys are checked.
    keys_.UseCertificateKey(
        keyName, UserKeysCheck::AfterCertificateKeyRequest, [&](const crypto::RsaPrivateKey& key) {
            plaintext = key.Decrypt(cipherText, *padding, keys_.Blindings());
        });
    return plaintext;
}

void DecryptService::ClearCachedKeys() {
    keys_.ClearCachedKeys();
}

}  // namespace zentrika::agent
