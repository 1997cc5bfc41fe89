#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/ApiModels.h"
#include "agent/keys/CompanyKeyCache.h"
#include "agent/keys/IntermediateSecrets.h"
#include "platform/Crypto.h"

namespace zentrika::agent {

class CertService;
class MasterPasswordService;
class ZentrikaApiSessionService;

// Whether the user keys are checked before the certificate's wrapped key is requested
// (signing) or after it (decryption).
enum class UserKeysCheck { BeforeCertificateKeyRequest, AfterCertificateKeyRequest };

// Unwraps a loaded certificate's private key through the key hierarchy, for one operation:
//   1 user key-encryption key = PBKDF2-HMAC-SHA256(master password, UserKeys.Salt)
//   2 user private key        = AES-GCM(UserKeys.EncryptedPrivateKey)            PKCS#8
//   3 company AES key         = RSA-OAEP-SHA256(CompanyKeysDto.EncryptedAesKey)  company only
//   4 company private key     = AES-GCM(CompanyKeysDto.EncryptedPrivateKey)      company only
//   5 certificate AES key     = RSA-OAEP-SHA256(CertificateKeyDto.RsaEncryptedKey) with the
//                               company key (kind Company) or the user key (any other kind)
//   6 certificate private key = AES-GCM(CertificateKeyDto.EncryptedPrivateKey)   PKCS#8 or PEM
// The agent has one unwrapper, shared by the signing and the decryption service: one company-key
// cache and one set of blinding factors serve both.
// The company keys are fetched once per company and cached (wrapped) until ClearCachedKeys. The
// private-key operations are blinded with factors kept per modulus (crypto::RsaBlindings), which
// are public-derived values, not key material.
// Every intermediate secret is wiped and every key object released when the operation ends;
// nothing unwrapped survives it.
class CertificateKeyUnwrapper {
public:
    CertificateKeyUnwrapper(ZentrikaApiSessionService& session,
                            MasterPasswordService& masterPassword, CertService& certificates);

    // The first check of every key operation: a current token and a held master password.
    // Otherwise an invalid-state error.
    void RequireSessionAndMasterPassword() const;

    // Fetches and unwraps the key loaded under `keyName` and calls `use` with it. The caller
    // has checked the session, its own arguments and the key name.
    void UseCertificateKey(const std::string& keyName, UserKeysCheck userKeysCheck,
                           const std::function<void(const crypto::RsaPrivateKey&)>& use);

    // Drops the cached company keys and the kept blinding factors.
    void ClearCachedKeys() {
        companyKeys_.Clear();
        blindings_.Clear();
    }

    // The blinding factors kept for the private-key operations on unwrapped keys; the caller's
    // own operation on the certificate key uses them too.
    crypto::RsaBlindings& Blindings() { return blindings_; }

    // Test seam: sees each intermediate secret wiped before it is freed. Set it while no key
    // operation runs.
    void SetSecretCleanupObserver(SecretCleanupObserver observer) {
        cleanupObserver_ = std::move(observer);
    }

private:
    // The operation's one concurrent step, where two waits overlap: the request for the
    // certificate's wrapped key travels on a thread of its own while the calling thread runs
    // `derive` (PBKDF2, the operation's one long step). Returns the answer once both have
    // ended; a failure of the request is thrown here.
    std::optional<CertificateKeyDto> RequestKeyWhileDeriving(
        std::shared_ptr<const BaseCertificateDto> certificate, const std::function<void()>& derive);
    // The answer, with a non-blank EncryptedPrivateKey.
    static CertificateKeyDto RequireWrappedKey(std::optional<CertificateKeyDto> key);
    // Copies `heldPassword` and derives the user key-encryption key from it with the salt of
    // `userKeys`; false (nothing thrown) when either is missing or the copy cannot be made.
    static bool TryDeriveKeyEncryptionKey(const std::shared_ptr<ProtectedString>& heldPassword,
                                          const std::shared_ptr<const UserKeys>& userKeys,
                                          PasswordCopyRelease& releasePassword,
                                          IntermediateSecrets& secrets);
    // Holds the password's UTF-8 and the key-encryption key derived from it in `secrets`.
    static void DeriveKeyEncryptionKey(const ProtectedString& password, const UserKeys& userKeys,
                                       IntermediateSecrets& secrets);
    // The wrapped keys of the certificate's company, from the cache or the API.
    CompanyKeyCache::Record GetCompanyKeys(const std::string& keyName);
    static SecureBytes DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce);
    // PKCS#8 DER first; on a cryptographic failure, the bytes as PEM text.
    static void TryImportRsaPrivateKey(std::optional<crypto::RsaPrivateKey>& key, ByteView bytes);

    ZentrikaApiSessionService& session_;
    MasterPasswordService& masterPassword_;
    CertService& certificates_;
    CompanyKeyCache companyKeys_;
    crypto::RsaBlindings blindings_;
    SecretCleanupObserver cleanupObserver_;
};

}  // namespace zentrika::agent
