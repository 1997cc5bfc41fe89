#pragma once

#include <optional>

#include "platform/SecretString.h"

namespace zentrika::agent {

// What the credential store remembers: the refresh token of a kept session and, at the user's
// request, the master password. An absent member (JSON null) differs from an empty one only in
// how it is written back. Both members are secrets and wipe themselves.
struct SavedSession {
    std::optional<SecretString> RefreshToken = SecretString();
    std::optional<SecretString> MasterPassword = SecretString();
};

}  // namespace zentrika::agent
