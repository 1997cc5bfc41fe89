/*
 * Recovers a loaded certificate's RSA private key and lends it to a function supplied by the
 * caller. The chain runs from the master password and salt to a key-encryption key, from that to
 * the user's private key, and from that to the certificate's AES key. For company certificates, a
 * company key unwrapped through the user key stands in that last step. The AES key then unwraps
 * the certificate's private key. The wrapped key is fetched from the API on a second thread while
 * the key-encryption key is derived. Intermediate secrets live in IntermediateSecrets, and company
 * keys are cached per company id.
 */
#include "agent/keys/CertificateKeyUnwrapper.h"

#include <exception>
#include <string_view>
#include <thread>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/certificates/CertService.h"
#include "agent/keys/KeyHierarchy.h"
#include "agent/keys/KeyServiceChecks.h"
#include "agent/keys/MasterPasswordService.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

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
    // An empty member throws a missing-argument error naming it, for example "Iv", rather than
    // decoding to zero bytes.
    if (text.empty()) throw Error::MissingArgument(member);
    return crypto::Base64Decode(text);
}

std::shared_ptr<const UserKeys> RequireUserKeys(ZentrikaApiSessionService& session) {
    auto keys = session.CurrentUserKeys();
    // All three members are needed for the derivation and the user-key decryption. Any empty one
    // counts as keys not loaded.
    if (!keys || keys->EncryptedPrivateKey.empty() || keys->Iv.empty() || keys->Salt.empty()) {
        throw Error::InvalidState(kUserKeysNotLoaded);
    }
    return keys;
}

// The operation's own copy of the held master password. A buffer released by the UI thread
// while it is copied means the password is no longer held.
std::shared_ptr<ProtectedString> CopyHeldPassword(const MasterPasswordService& masterPassword) {
    const auto held = masterPassword.SecurePassword();
    // A null handle means no password is held and ends the operation with the password message.
    if (!held) throw Error::InvalidState(kCannotReadPassword);
    try {
        return held->Copy();
    } catch (const Error& e) {
        // Only invalid-state failures of Copy become the password message. Any other error
        // propagates unchanged.
        if (e.kind() == ErrorKind::InvalidState) throw Error::InvalidState(kCannotReadPassword);
        throw;
    }
}

}  // namespace

CertificateKeyUnwrapper::CertificateKeyUnwrapper(ZentrikaApiSessionService& session,
                                                 MasterPasswordService& masterPassword,
                                                 CertService& certificates)
    : session_(session), masterPassword_(masterPassword), certificates_(certificates) {}

void CertificateKeyUnwrapper::RequireSessionAndMasterPassword() const {
    agent::RequireSessionAndMasterPassword(session_, masterPassword_);
}

void CertificateKeyUnwrapper::UseCertificateKey(
    const std::string& keyName, UserKeysCheck userKeysCheck,
    const std::function<void(const crypto::RsaPrivateKey&)>& use) {
    std::shared_ptr<const UserKeys> userKeys;
    // With BeforeCertificateKeyRequest, missing user keys fail before the API is contacted. With
    // AfterCertificateKeyRequest, they are checked once the wrapped key has arrived.
    if (userKeysCheck == UserKeysCheck::BeforeCertificateKeyRequest) {
        userKeys = RequireUserKeys(session_);
    }
    const auto requested = certificates_.GetCertificateInfo(keyName);
    // The record is resolved here for the request and again below. If it is removed in between,
    // the second look-up fails.
    if (!requested) throw Error::Cryptographic(kCannotResolveForPrivateKey);

    // From here on the clean-up runs on every path: locals are destroyed in reverse order, so
    // the key objects are released first, then the secrets are wiped, then the password copy
    // is released.
    PasswordCopyRelease releasePassword(cleanupObserver_);
    IntermediateSecrets secrets(cleanupObserver_);
    std::optional<crypto::RsaPrivateKey> userKey;
    std::optional<crypto::RsaPrivateKey> companyKey;
    std::optional<crypto::RsaPrivateKey> certificatePrivateKey;

    // The derivation starts with the password and user keys held when the request leaves.
    // They count only if they are still the ones held once the request has answered.
    const std::shared_ptr<ProtectedString> heldPassword = masterPassword_.SecurePassword();
    // Under the Before check, the keys already required are used. Otherwise it is whatever is held
    // now, possibly null.
    std::shared_ptr<const UserKeys> derivedFor = userKeys ? userKeys : session_.CurrentUserKeys();
    const CertificateKeyDto certificateKey = RequireWrappedKey(RequestKeyWhileDeriving(requested, [&] {
        // A failed early derivation clears derivedFor, which forces the derivation again below.
        if (!TryDeriveKeyEncryptionKey(heldPassword, derivedFor, releasePassword, secrets)) {
            derivedFor.reset();
        }
    }));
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

    // Pointer identity decides. If the same shared_ptr is still held for both the password and the
    // keys, the key-encryption key already derived came from exactly those.
    if (derivedFor == nullptr || derivedFor != userKeys ||
        masterPassword_.SecurePassword() != heldPassword) {
        // Nothing derived early, or the password or the user keys changed meanwhile: derive
        // from what is held now.
        releasePassword.Take(CopyHeldPassword(masterPassword_));
        DeriveKeyEncryptionKey(releasePassword.Copy(), *userKeys, secrets);
    }
    // Relies on one of the two derivation paths above having held UserKeyEncryptionKey.
    const SecureBytes& keyEncryptionKey = secrets.Get(IntermediateSecret::UserKeyEncryptionKey);
    const SecureBytes& userPrivateKey =
        secrets.Hold(IntermediateSecret::UserPrivateKey,
                     DecryptAesGcm(userKeys->EncryptedPrivateKey, keyEncryptionKey, userKeys->Iv));
    userKey.emplace(key_hierarchy::ImportPkcs8RsaPrivateKey(userPrivateKey));

    const SecureBytes* certificateAesKey = nullptr;
    // A non-company certificate's AES key is wrapped under the user's RSA key. A company
    // certificate's is wrapped under the company's RSA key, which is stored AES-encrypted under an
    // AES key wrapped for the user.
    if (certificate->Kind != CertificateKind::Company) {
        certificateAesKey =
            &secrets.Hold(IntermediateSecret::CertificateAesKey,
                          key_hierarchy::DecryptOaepSha256(*userKey, rsaEncryptedKey, blindings_));
    } else {
        const CompanyKeyCache::Record companyKeys = GetCompanyKeys(keyName);
        const SecureBytes& companyAesKey = secrets.Hold(
            IntermediateSecret::CompanyAesKey,
            key_hierarchy::DecryptOaepSha256(*userKey, companyKeys->EncryptedAesKey, blindings_));
        const SecureBytes& companyPrivateKey = secrets.Hold(
            IntermediateSecret::CompanyPrivateKey,
            DecryptAesGcm(companyKeys->EncryptedPrivateKey, companyAesKey, companyKeys->IV));
        companyKey.emplace(key_hierarchy::ImportPkcs8RsaPrivateKey(companyPrivateKey));
        certificateAesKey = &secrets.Hold(
            IntermediateSecret::CertificateAesKey,
            key_hierarchy::DecryptOaepSha256(*companyKey, rsaEncryptedKey, blindings_));
        // The company key is released as soon as the certificate's AES key has been unwrapped.
        companyKey.reset();
    }

    const SecureBytes& certificatePlaintext =
        secrets.Hold(IntermediateSecret::CertificatePrivateKey,
                     DecryptAesGcm(wrappedCertificateKey, *certificateAesKey, certificateIv));
    TryImportRsaPrivateKey(certificatePrivateKey, certificatePlaintext);

    // The key is lent only for this call. If use throws, the optional's destructor still releases
    // it.
    use(*certificatePrivateKey);
    certificatePrivateKey.reset();
    userKey.reset();
}

bool CertificateKeyUnwrapper::TryDeriveKeyEncryptionKey(
    const std::shared_ptr<ProtectedString>& heldPassword,
    const std::shared_ptr<const UserKeys>& userKeys, PasswordCopyRelease& releasePassword,
    IntermediateSecrets& secrets) {
    // Without a password, keys or salt there is nothing to derive early. False defers the
    // derivation until after the request.
    if (!heldPassword || !userKeys || userKeys->Salt.empty()) return false;
    try {
        releasePassword.Take(heldPassword->Copy());
        DeriveKeyEncryptionKey(releasePassword.Copy(), *userKeys, secrets);
        return true;
    } catch (const Error&) {
        // Released while it was copied, say: the derivation is made again once the request
        // has answered, and fails there with the operation's own message.
        return false;
    }
}

void CertificateKeyUnwrapper::DeriveKeyEncryptionKey(const ProtectedString& password,
                                                     const UserKeys& userKeys,
                                                     IntermediateSecrets& secrets) {
    const SecureBytes& passwordUtf8 =
        secrets.Hold(IntermediateSecret::PasswordUtf8, password.ReadUtf8());
    secrets.Hold(IntermediateSecret::UserKeyEncryptionKey,
                 key_hierarchy::DeriveUserKeyEncryptionKey(passwordUtf8, userKeys.Salt));
}

std::optional<CertificateKeyDto> CertificateKeyUnwrapper::RequestKeyWhileDeriving(
    std::shared_ptr<const BaseCertificateDto> certificate, const std::function<void()>& derive) {
    std::optional<CertificateKeyDto> answer;
    std::exception_ptr failure;
    {
        // std::jthread joins in its destructor, so leaving the block waits for GetKey even when
        // derive throws. Meanwhile derive runs on the calling thread.
        const std::jthread request([&] {
            try {
                answer = session_.GetKey(certificate);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        derive();
    }  // joined: the request has answered (or failed) here, also when `derive` threw
    // A request failure is rethrown in place of the answer. If derive threw, that exception has
    // already left the block, and a request failure is not rethrown.
    if (failure) std::rethrow_exception(failure);
    return answer;
}

CertificateKeyDto CertificateKeyUnwrapper::RequireWrappedKey(std::optional<CertificateKeyDto> key) {
    // A missing answer or a blank wrapped key is a cryptographic error. The other members are
    // checked later by DecodeBase64Member.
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
    // A cache hit skips the API. A miss fetches the keys, checks them and stores them.
    if (auto cached = companyKeys_.Find(companyId)) return cached;

    // The request runs outside the cache's lock, so ClearCachedKeys never waits for the API.
    std::optional<CompanyKeysDto> fetched = session_.GetCompanyKeys(companyId);
    if (!fetched) throw Error::Cryptographic(kNoCompanyKeys);
    // All three members must be present, so a record with an empty member is not stored here.
    if (fetched->EncryptedPrivateKey.empty() || fetched->EncryptedAesKey.empty() ||
        fetched->IV.empty()) {
        throw Error::Cryptographic(kInvalidCompanyKeys);
    }
    auto record = std::make_shared<const CompanyKeysDto>(std::move(*fetched));
    companyKeys_.Store(companyId, record);
    return record;
}

SecureBytes CertificateKeyUnwrapper::DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce) {
    // Every AES-GCM failure carries this one message, whichever layer of the chain it came from.
    return key_hierarchy::DecryptAesGcm(payload, key, nonce, "Payload cifrado AES-GCM invalido.");
}

void CertificateKeyUnwrapper::TryImportRsaPrivateKey(std::optional<crypto::RsaPrivateKey>& key,
                                                     ByteView bytes) {
    // PKCS#8 DER is tried first. Only a cryptographic failure falls through to the PEM attempt;
    // other error kinds propagate.
    try {
        key.emplace(key_hierarchy::ImportPkcs8RsaPrivateKey(bytes));
        return;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Cryptographic) throw;
    }
    try {
        // The same bytes are read as text for the PEM attempt.
        const std::string_view pem(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        key.emplace(key_hierarchy::ImportPemRsaPrivateKey(pem));
    } catch (...) {
        // Any PEM failure is wrapped: the outer error carries the import message and nests the
        // original one.
        std::throw_with_nested(Error::Cryptographic(kCannotImportCertificateKey));
    }
}

}  // namespace zentrika::agent
