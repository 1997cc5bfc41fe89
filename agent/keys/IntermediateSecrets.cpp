#include "agent/keys/IntermediateSecrets.h"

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

PasswordCopyRelease::~PasswordCopyRelease() {
    if (!copy_) return;
    copy_->Release();
    if (observer_.onPasswordCopyReleased) {
        try {
            observer_.onPasswordCopyReleased(*copy_);
        } catch (...) {
        }
    }
}

}  // namespace zentrika::agent
