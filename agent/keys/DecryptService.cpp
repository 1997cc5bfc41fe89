#include "agent/keys/DecryptService.h"

#include "agent/keys/KeyServiceChecks.h"
#include "platform/Error.h"
#include "platform/StageTiming.h"

namespace zentrika::agent {

DecryptService::DecryptService(ZentrikaApiSessionService& session,
                               MasterPasswordService& masterPassword, CertService& certificates)
    : session_(session),
      masterPassword_(masterPassword),
      unwrapper_(session, masterPassword, certificates) {}

SecureBytes DecryptService::Decrypt(ByteView cipherText, const std::string& keyName,
                                    const crypto::EncryptionPadding& padding) {
    return Decrypt(cipherText, keyName, std::optional<crypto::EncryptionPadding>(padding));
}

SecureBytes DecryptService::Decrypt(ByteView cipherText, const std::string& keyName,
                                    const std::optional<crypto::EncryptionPadding>& padding) {
    const stage_timing::ScopedStage timing(stage_timing::Stage::KeyOperation);
    RequireSessionAndMasterPassword(session_, masterPassword_);
    if (cipherText.empty()) {
        throw Error::Argument("cipherText", "El texto cifrado es obligatorio.");
    }
    RequireKeyName(keyName);
    if (!padding) throw Error::MissingArgument("padding");

    SecureBytes plaintext;
    // The certificate key is requested before the user keys are checked.
    unwrapper_.UseCertificateKey(
        keyName, UserKeysCheck::AfterCertificateKeyRequest, [&](const crypto::RsaPrivateKey& key) {
            const stage_timing::ScopedStage rsa(stage_timing::Stage::RsaSteps);
            plaintext = key.Decrypt(cipherText, *padding, unwrapper_.Blindings());
        });
    return plaintext;
}

void DecryptService::ClearCachedKeys() {
    unwrapper_.ClearCachedKeys();
}

}  // namespace zentrika::agent
