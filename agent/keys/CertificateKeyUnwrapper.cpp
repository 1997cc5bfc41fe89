#include "agent/keys/CertificateKeyUnwrapper.h"

#include <exception>
#include <string_view>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/certificates/CertService.h"
#include "agent/keys/KeyHierarchy.h"
#include "agent/keys/MasterPasswordService.h"
#include "agent/keys/PasswordText.h"
#include "platform/Error.h"
#include "platform/StageTiming.h"

namespace zentrika::agent {
namespace {

using stage_timing::Stage;
using stage_timing::Timed;

constexpr const char* kUserKeysNotLoaded = "No se han cargado las claves del usuario en memoria.";
constexpr const char* kCannotResolveForPrivateKey =
    "No se pudo resolver el certificado cargado para obtener su clave privada.";
constexpr const char* kCannotResolveForKeys =
    "No se pudo resolver el certificado cargado para obtener sus claves de desencriptación.";
constexpr const char* kNoWrappedCertificateKey =
    "No se pudo obtener la clave privada cifrada desde la API.";
constexpr const char* kCannotReadPassword =
    "No se ha podido leer la contraseña maestra en memoria.";
constexpr const char* kNoCompanyKeys =
    "No se pudieron obtener las claves de la compañía desde la API.";
constexpr const char* kInvalidCompanyKeys = "Las claves de la compañía en memoria no son válidas.";
constexpr const char* kCannotImportCertificateKey =
    "No se pudo importar la clave privada RSA descifrada.";

// The records carry absent Base64 members as empty text; an absent member cannot be decoded.
Bytes DecodeBase64Member(const std::string& text, const char* member) {
    if (text.empty()) throw Error::MissingArgument(member);
    return crypto::Base64Decode(text);
}

std::shared_ptr<const UserKeys> RequireUserKeys(ZentrikaApiSessionService& session) {
    auto keys = session.CurrentUserKeys();
    if (!keys || keys->EncryptedPrivateKey.empty() || keys->Iv.empty() || keys->Salt.empty()) {
        throw Error::InvalidState(kUserKeysNotLoaded);
    }
    return keys;
}

// The operation's own copy of the held master password. A buffer released by the UI thread
// while it is copied means the password is no longer held.
std::shared_ptr<ProtectedString> CopyHeldPassword(const MasterPasswordService& masterPassword) {
    const auto held = masterPassword.SecurePassword();
    if (!held) throw Error::InvalidState(kCannotReadPassword);
    try {
        return held->Copy();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::InvalidState) throw Error::InvalidState(kCannotReadPassword);
        throw;
    }
}

}  // namespace

CertificateKeyUnwrapper::CertificateKeyUnwrapper(ZentrikaApiSessionService& session,
                                                 MasterPasswordService& masterPassword,
                                                 CertService& certificates)
    : session_(session), masterPassword_(masterPassword), certificates_(certificates) {}

void CertificateKeyUnwrapper::UseCertificateKey(
    const std::string& keyName, UserKeysCheck userKeysCheck,
    const std::function<void(const crypto::RsaPrivateKey&)>& use) {
    std::shared_ptr<const UserKeys> userKeys;
    if (userKeysCheck == UserKeysCheck::BeforeCertificateKeyRequest) {
        userKeys = RequireUserKeys(session_);
    }
    const CertificateKeyDto certificateKey = GetCertificateKey(keyName);
    const Bytes wrappedCertificateKey =
        DecodeBase64Member(certificateKey.EncryptedPrivateKey, "EncryptedPrivateKey");
    const Bytes rsaEncryptedKey =
        DecodeBase64Member(certificateKey.RsaEncryptedKey, "RsaEncryptedKey");
    const Bytes certificateIv = DecodeBase64Member(certificateKey.Iv, "Iv");
    if (userKeysCheck == UserKeysCheck::AfterCertificateKeyRequest) {
        userKeys = RequireUserKeys(session_);
    }

    const auto certificate = certificates_.GetCertificateInfo(keyName);
    if (!certificate) throw Error::Cryptographic(kCannotResolveForKeys);

    // From the password copy on, the clean-up runs on every path: locals are destroyed in
    // reverse order, so the key objects are released first, then the secrets are wiped, then
    // the password copy is released.
    const std::shared_ptr<ProtectedString> password = CopyHeldPassword(masterPassword_);
    PasswordCopyRelease releasePassword(password, cleanupObserver_);
    IntermediateSecrets secrets(cleanupObserver_);
    std::optional<crypto::RsaPrivateKey> userKey;
    std::optional<crypto::RsaPrivateKey> companyKey;
    std::optional<crypto::RsaPrivateKey> certificatePrivateKey;

    const SecureBytes& passwordUtf8 =
        secrets.Hold(IntermediateSecret::PasswordUtf8, ReadUtf8(*password));
    const SecureBytes& keyEncryptionKey = secrets.Hold(
        IntermediateSecret::UserKeyEncryptionKey, Timed(Stage::Pbkdf2, [&] {
            return key_hierarchy::DeriveUserKeyEncryptionKey(passwordUtf8, userKeys->Salt);
        }));
    const SecureBytes& userPrivateKey =
        secrets.Hold(IntermediateSecret::UserPrivateKey,
                     DecryptAesGcm(userKeys->EncryptedPrivateKey, keyEncryptionKey, userKeys->Iv));
    userKey.emplace(Timed(Stage::RsaSteps,
                          [&] { return key_hierarchy::ImportPkcs8RsaPrivateKey(userPrivateKey); }));

    const SecureBytes* certificateAesKey = nullptr;
    if (certificate->Kind != CertificateKind::Company) {
        certificateAesKey =
            &secrets.Hold(IntermediateSecret::CertificateAesKey, Timed(Stage::RsaSteps, [&] {
                              return key_hierarchy::DecryptOaepSha256(*userKey, rsaEncryptedKey);
                          }));
    } else {
        const CompanyKeyCache::Record companyKeys = GetCompanyKeys(keyName);
        const SecureBytes& companyAesKey = secrets.Hold(
            IntermediateSecret::CompanyAesKey, Timed(Stage::RsaSteps, [&] {
                return key_hierarchy::DecryptOaepSha256(*userKey, companyKeys->EncryptedAesKey);
            }));
        const SecureBytes& companyPrivateKey = secrets.Hold(
            IntermediateSecret::CompanyPrivateKey,
            DecryptAesGcm(companyKeys->EncryptedPrivateKey, companyAesKey, companyKeys->IV));
        companyKey.emplace(Timed(Stage::RsaSteps, [&] {
            return key_hierarchy::ImportPkcs8RsaPrivateKey(companyPrivateKey);
        }));
        certificateAesKey =
            &secrets.Hold(IntermediateSecret::CertificateAesKey, Timed(Stage::RsaSteps, [&] {
                              return key_hierarchy::DecryptOaepSha256(*companyKey, rsaEncryptedKey);
                          }));
        companyKey.reset();
    }

    const SecureBytes& certificatePlaintext =
        secrets.Hold(IntermediateSecret::CertificatePrivateKey,
                     DecryptAesGcm(wrappedCertificateKey, *certificateAesKey, certificateIv));
    Timed(Stage::RsaSteps,
          [&] { TryImportRsaPrivateKey(certificatePrivateKey, certificatePlaintext); });

    use(*certificatePrivateKey);
    certificatePrivateKey.reset();
    userKey.reset();
}

CertificateKeyDto CertificateKeyUnwrapper::GetCertificateKey(const std::string& keyName) {
    const auto certificate = certificates_.GetCertificateInfo(keyName);
    if (!certificate) throw Error::Cryptographic(kCannotResolveForPrivateKey);
    std::optional<CertificateKeyDto> key = Timed(Stage::KeyRequest, [&] {
        return session_.GetKeyAsync(std::shared_ptr<const BaseCertificateDto>(certificate))
            .result();
    });
    if (!key || IsBlank(key->EncryptedPrivateKey)) {
        throw Error::Cryptographic(kNoWrappedCertificateKey);
    }
    return std::move(*key);
}

CompanyKeyCache::Record CertificateKeyUnwrapper::GetCompanyKeys(const std::string& keyName) {
    const auto certificate = certificates_.GetCertificateInfo(keyName);
    if (!certificate) throw Error::Cryptographic(kCannotResolveForKeys);
    const std::string& companyId = certificate->CompanyId;
    // The records carry an absent company id as empty text: no key to look up by.
    if (companyId.empty()) throw Error::MissingArgument("key");
    if (auto cached = companyKeys_.Find(companyId)) return cached;

    // The request runs outside the cache's lock, so ClearCachedKeys never waits for the API.
    std::optional<CompanyKeysDto> fetched = Timed(Stage::CompanyKeysRequest, [&] {
        return session_.GetCompanyKeysAsync(companyId).result();
    });
    if (!fetched) throw Error::Cryptographic(kNoCompanyKeys);
    if (fetched->EncryptedPrivateKey.empty() || fetched->EncryptedAesKey.empty() ||
        fetched->IV.empty()) {
        throw Error::Cryptographic(kInvalidCompanyKeys);
    }
    auto record = std::make_shared<const CompanyKeysDto>(std::move(*fetched));
    companyKeys_.Store(companyId, record);
    return record;
}

SecureBytes CertificateKeyUnwrapper::DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce) {
    return key_hierarchy::DecryptAesGcm(payload, key, nonce, "Payload cifrado AES-GCM invalido.");
}

void CertificateKeyUnwrapper::TryImportRsaPrivateKey(std::optional<crypto::RsaPrivateKey>& key,
                                                     ByteView bytes) {
    try {
        key.emplace(key_hierarchy::ImportPkcs8RsaPrivateKey(bytes));
        return;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Cryptographic) throw;
    }
    try {
        const std::string_view pem(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        key.emplace(key_hierarchy::ImportPemRsaPrivateKey(pem));
    } catch (...) {
        std::throw_with_nested(Error::Cryptographic(kCannotImportCertificateKey));
    }
}

}  // namespace zentrika::agent
