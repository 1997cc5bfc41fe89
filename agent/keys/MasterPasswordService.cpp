#include "agent/keys/MasterPasswordService.h"

#include <vector>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/keys/KeyHierarchy.h"
#include "platform/Error.h"
#include "platform/SecretString.h"
#include "platform/TextCodec.h"

namespace zentrika::agent {
namespace {

bool HasCompleteKeys(const UserKeys* keys) {
    return keys != nullptr && !keys->EncryptedPrivateKey.empty() && !keys->Salt.empty() &&
           !keys->Iv.empty();
}

// The text as every derivation reads it: well-formed UTF-8, each malformed sequence replaced by
// U+FFFD (one per byte it skips). The same typed or remembered text always derives the same key.
// Only a malformed text takes the detour through UTF-16 units, which are wiped when freed.
SecretString WellFormedUtf8(std::string_view text) {
    if (platform::IsValidUtf8(text)) return SecretString(text);
    using Units = std::vector<char16_t, WipingAllocator<char16_t>>;
    const Units units = platform::Utf8ToUtf16<Units>(text);
    const SecureBytes utf8 = platform::Utf16ToUtf8<SecureBytes>({units.data(), units.size()});
    return SecretString(
        std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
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
    // What is proven is exactly what is held and what every key operation derives from.
    const SecretString candidate = WellFormedUtf8(*text);
    if (!IsPasswordValid(AsBytes(candidate.view()))) return false;
    const auto previous = securePassword_.exchange(ProtectedString::Create(candidate.view()));
    if (previous) previous->Release();
    return true;
}

bool MasterPasswordService::IsMasterPasswordValid(std::string_view text) {
    if (!HasCompleteKeys(session_.CurrentUserKeys().get())) return false;
    const SecretString utf8 = WellFormedUtf8(text);
    return IsPasswordValid(AsBytes(utf8.view()));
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
