#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/keys/IntermediateSecrets.h"
#include "agent/keys/ProtectedString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

class ZentrikaApiSessionService;

// Holds the master password of the running agent, and only after proving it against the
// user's key material: a password is valid exactly when it opens the user's wrapped private
// key and the result reads as an RSA private key. Nothing here writes the password to disk.
//
// TrySetFromPlainText and Clear run on the UI thread while the key services read
// SecurePassword on the pipe thread; the held buffer is published whole through an atomic
// shared pointer, complete and read-only before it replaces the old one.
class MasterPasswordService {
public:
    explicit MasterPasswordService(ZentrikaApiSessionService& session);
    MasterPasswordService(const MasterPasswordService&) = delete;
    MasterPasswordService& operator=(const MasterPasswordService&) = delete;

    // True when a password is held and it is not empty.
    bool HasMasterPassword() const;
    // The held buffer, or none. Readers copy it before use and never change it.
    std::shared_ptr<ProtectedString> SecurePassword() const;

    // Proves the UTF-8 text and, when it is valid, holds it in place of any earlier password.
    // Absent, empty or white-space text is false without any derivation; a failed attempt
    // changes nothing.
    bool TrySetFromPlainText(std::optional<std::string_view> text);
    // Proves the text against the session's current user keys without storing anything.
    // False without derivation when no complete user keys are loaded; false for a wrong
    // password or a damaged or unreadable key. A nonce that is not 12 bytes is an argument
    // error, which reaches the caller.
    bool IsMasterPasswordValid(std::string_view text);
    // Releases the held buffer; afterwards none is held.
    void Clear();

    // Test seam: sees each secret of a password check wiped before it is freed.
    void SetSecretCleanupObserver(SecretCleanupObserver observer) {
        cleanupObserver_ = std::move(observer);
    }

private:
    bool IsPasswordValid(ByteView passwordUtf8Candidate);
    static SecureBytes DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce);

    ZentrikaApiSessionService& session_;
    std::atomic<std::shared_ptr<ProtectedString>> securePassword_;
    SecretCleanupObserver cleanupObserver_;
};

}  // namespace zentrika::agent
