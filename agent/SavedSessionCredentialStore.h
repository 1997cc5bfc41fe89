#pragma once

#include <memory>

#include "agent/api/ICredentialStore.h"
#include "agent/storage/SecureCredentialStore.h"

namespace zentrika::agent {

// The session service's view of the remembered session, kept by SecureCredentialStore in the
// user's protected credential file. Only the refresh token passes through here; the
// remembered master password is left as it is.
class SavedSessionCredentialStore : public ICredentialStore {
public:
    // Over the user's credential file when no store is given.
    explicit SavedSessionCredentialStore(std::shared_ptr<SecureCredentialStore> store = nullptr);

    std::optional<SecretString> TryLoadRefreshToken() override;
    void SaveRefreshToken(std::string_view refreshToken) override;
    void ClearRefreshToken() override;

private:
    std::shared_ptr<SecureCredentialStore> store_;
};

}  // namespace zentrika::agent
