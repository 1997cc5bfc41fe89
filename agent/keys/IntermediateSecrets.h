#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/keys/ProtectedString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// The secrets a key operation produces on its way down the key hierarchy.
enum class IntermediateSecret {
    PasswordUtf8,           // the master password's UTF-8 bytes
    UserKeyEncryptionKey,   // level 1
    UserPrivateKey,         // level 2 plaintext (PKCS#8)
    CompanyAesKey,          // level 3
    CompanyPrivateKey,      // level 4 plaintext (PKCS#8)
    CertificateAesKey,      // level 5
    CertificatePrivateKey,  // level 6 plaintext (PKCS#8 or PEM)
};
inline constexpr std::size_t kIntermediateSecretCount = 7;

std::string_view IntermediateSecretName(IntermediateSecret secret);

// Lets a test watch the clean-up of a key operation. Both callbacks run on the operation's
// thread and must not keep the views they are given.
struct SecretCleanupObserver {
    // Each secret that was produced, right after it was overwritten and before it is freed.
    std::function<void(IntermediateSecret, ByteView)> onSecretWiped;
    // The operation's copy of the master password, right after it was released.
    std::function<void(const ProtectedString&)> onPasswordCopyReleased;
};

// Holds the intermediate secrets of one key operation and wipes each one that was produced
// when the operation ends, on success and on every failure.
class IntermediateSecrets {
public:
    explicit IntermediateSecrets(const SecretCleanupObserver& observer) : observer_(observer) {}
    ~IntermediateSecrets();
    IntermediateSecrets(const IntermediateSecrets&) = delete;
    IntermediateSecrets& operator=(const IntermediateSecrets&) = delete;

    // Takes `value` into the holder and returns it; it stays put until the holder ends or the
    // same secret is held again (the earlier value is wiped then).
    const SecureBytes& Hold(IntermediateSecret which, SecureBytes value);
    // A secret held earlier; throws InvalidState if it was not produced.
    const SecureBytes& Get(IntermediateSecret which) const;

private:
    const SecretCleanupObserver& observer_;
    std::array<std::optional<SecureBytes>, kIntermediateSecretCount> secrets_;
};

// Releases an operation's copy of the master password when the operation ends.
class PasswordCopyRelease {
public:
    explicit PasswordCopyRelease(const SecretCleanupObserver& observer) : observer_(observer) {}
    ~PasswordCopyRelease() { Release(); }
    PasswordCopyRelease(const PasswordCopyRelease&) = delete;
    PasswordCopyRelease& operator=(const PasswordCopyRelease&) = delete;

    // Holds `copy` until the operation ends; a copy held before is released now.
    void Take(std::shared_ptr<ProtectedString> copy);
    // The copy held; throws InvalidState if there is none.
    const ProtectedString& Copy() const;

private:
    void Release() noexcept;

    std::shared_ptr<ProtectedString> copy_;
    const SecretCleanupObserver& observer_;
};

}  // namespace zentrika::agent
