#pragma once

#include "agent/api/ICredentialStore.h"

namespace zentrika::agent {

// The session service's view of the remembered session, kept by SecureCredentialStore in the
// user's protected credential file. Only the refresh token passes through here; the
// remembered master password is left as it is.
class SavedSessionCredentialStore : public ICredentialStore {
public:
    std::optional<SecretString> TryLoadRefreshToken() override;
    void SaveRefreshToken(std::string_view refreshToken) override;
    void ClearRefreshToken() override;
};

}  // namespace zentrika::agent
