#include "agent/keys/MasterPasswordService.h"

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/keys/KeyHierarchy.h"
#include "agent/keys/PasswordText.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

bool HasCompleteKeys(const UserKeys* keys) {
    return keys != nullptr && !keys->EncryptedPrivateKey.empty() && !keys->Salt.empty() &&
           !keys->Iv.empty();
}

}  // namespace

MasterPasswordService::MasterPasswordService(ZentrikaApiSessionService& session)
    : session_(session) {}

bool MasterPasswordService::HasMasterPassword() const {
    const auto password = securePassword_.load();
    if (!password) return false;
    try {
        return password->Length() > 0;
    } catch (const Error&) {
        return false;  // released by a concurrent Clear
    }
}

std::shared_ptr<ProtectedString> MasterPasswordService::SecurePassword() const {
    return securePassword_.load();
}

bool MasterPasswordService::TrySetFromPlainText(std::optional<std::string_view> text) {
    if (!text || IsBlank(*text)) return false;
    // The password is kept as UTF-16 and turned back into UTF-8 for every key operation;
    // proving that same UTF-8 keeps a malformed input from passing here and failing later.
    auto candidate = MakeProtectedString(*text);
    const SecureBytes candidateUtf8 = ReadUtf8(*candidate);
    bool valid = false;
    try {
        valid = IsPasswordValid(candidateUtf8);
    } catch (...) {
        candidate->Release();
        throw;
    }
    if (!valid) {
        candidate->Release();
        return false;
    }
    const auto previous = securePassword_.exchange(std::move(candidate));
    if (previous) previous->Release();
    return true;
}

bool MasterPasswordService::IsMasterPasswordValid(std::string_view text) {
    if (!HasCompleteKeys(session_.CurrentUserKeys().get())) return false;
    const auto units = MakeProtectedString(text);
    const SecureBytes utf8 = ReadUtf8(*units);
    units->Release();
    return IsPasswordValid(utf8);
}

bool MasterPasswordService::IsPasswordValid(ByteView passwordUtf8Candidate) {
    const auto keys = session_.CurrentUserKeys();
    if (!HasCompleteKeys(keys.get())) return false;

    IntermediateSecrets secrets(cleanupObserver_);
    try {
        const SecureBytes& passwordUtf8 =
            secrets.Hold(IntermediateSecret::PasswordUtf8, ToSecure(passwordUtf8Candidate));
        const SecureBytes& keyEncryptionKey =
            secrets.Hold(IntermediateSecret::UserKeyEncryptionKey,
                         key_hierarchy::DeriveUserKeyEncryptionKey(passwordUtf8, keys->Salt));
        const SecureBytes& privateKey =
            secrets.Hold(IntermediateSecret::UserPrivateKey,
                         DecryptAesGcm(keys->EncryptedPrivateKey, keyEncryptionKey, keys->Iv));
        // The key object is released at once; only the fact that it imports matters.
        (void)key_hierarchy::ImportPkcs8RsaPrivateKey(privateKey);
        return true;
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Cryptographic || e.kind() == ErrorKind::Format) return false;
        throw;
    }
}

void MasterPasswordService::Clear() {
    const auto previous = securePassword_.exchange(nullptr);
    if (previous) previous->Release();
}

SecureBytes MasterPasswordService::DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce) {
    return key_hierarchy::DecryptAesGcm(payload, key, nonce, "Payload cifrado AES-GCM inválido.");
}

}  // namespace zentrika::agent
