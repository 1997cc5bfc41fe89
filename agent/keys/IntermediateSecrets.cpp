#include "agent/keys/IntermediateSecrets.h"

#include <string>

#include "platform/Error.h"

namespace zentrika::agent {

std::string_view IntermediateSecretName(IntermediateSecret secret) {
    switch (secret) {
        case IntermediateSecret::PasswordUtf8:
            return "PasswordUtf8";
        case IntermediateSecret::UserKeyEncryptionKey:
            return "UserKeyEncryptionKey";
        case IntermediateSecret::UserPrivateKey:
            return "UserPrivateKey";
        case IntermediateSecret::CompanyAesKey:
            return "CompanyAesKey";
        case IntermediateSecret::CompanyPrivateKey:
            return "CompanyPrivateKey";
        case IntermediateSecret::CertificateAesKey:
            return "CertificateAesKey";
        case IntermediateSecret::CertificatePrivateKey:
            return "CertificatePrivateKey";
    }
    return "?";
}

const SecureBytes& IntermediateSecrets::Hold(IntermediateSecret which, SecureBytes value) {
    auto& slot = secrets_[static_cast<std::size_t>(which)];
    if (slot) WipeContainer(*slot);
    slot = std::move(value);
    return *slot;
}

const SecureBytes& IntermediateSecrets::Get(IntermediateSecret which) const {
    const auto& slot = secrets_[static_cast<std::size_t>(which)];
    if (!slot)
        throw Error::InvalidState(std::string(IntermediateSecretName(which)) + " was not produced");
    return *slot;
}

IntermediateSecrets::~IntermediateSecrets() {
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
        auto& slot = secrets_[i];
        if (!slot) continue;
        WipeContainer(*slot);
        if (observer_.onSecretWiped) {
            try {
                observer_.onSecretWiped(static_cast<IntermediateSecret>(i), *slot);
            } catch (...) {
                // An observer never stops the clean-up.
            }
        }
        slot.reset();  // the wiping allocator clears the whole allocation once more
    }
}

void PasswordCopyRelease::Take(std::shared_ptr<ProtectedString> copy) {
    Release();
    copy_ = std::move(copy);
}

const ProtectedString& PasswordCopyRelease::Copy() const {
    if (!copy_) throw Error::InvalidState("No copy of the master password is held");
    return *copy_;
}

void PasswordCopyRelease::Release() noexcept {
    if (!copy_) return;
    copy_->Release();
    if (observer_.onPasswordCopyReleased) {
        try {
            observer_.onPasswordCopyReleased(*copy_);
        } catch (...) {
            // An observer never stops the clean-up.
        }
    }
    copy_.reset();
}

}  // namespace zentrika::agent
