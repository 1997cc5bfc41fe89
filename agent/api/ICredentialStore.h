#pragma once

#include <optional>
#include <string_view>

#include "platform/SecretString.h"

namespace zentrika::agent {

// What the session service needs of the remembered session on disk: the refresh token part
// only (a remembered master password is never touched through this interface). The
// composition root wires it to the secure credential store.
class ICredentialStore {
public:
    virtual ~ICredentialStore() = default;

    // The remembered refresh token when one is stored and it is not blank; otherwise none.
    // Never fails: an unreadable store counts as nothing remembered.
    virtual std::optional<SecretString> TryLoadRefreshToken() = 0;

    // Remembers this refresh token, replacing any earlier one.
    virtual void SaveRefreshToken(std::string_view refreshToken) = 0;

    // Forgets the refresh token.
    virtual void ClearRefreshToken() = 0;
};

}  // namespace zentrika::agent
