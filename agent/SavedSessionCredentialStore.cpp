#include "agent/SavedSessionCredentialStore.h"

#include "agent/storage/SecureCredentialStore.h"
#include "agent/storage/TextEncoding.h"

namespace zentrika::agent {

std::optional<SecretString> SavedSessionCredentialStore::TryLoadRefreshToken() {
    SavedSession session;
    if (!SecureCredentialStore::TryLoad(session) || !session.RefreshToken ||
        IsBlank(*session.RefreshToken)) {
        return std::nullopt;
    }
    return std::move(session.RefreshToken);
}

void SavedSessionCredentialStore::SaveRefreshToken(std::string_view refreshToken) {
    SavedSession session;
    session.RefreshToken = refreshToken;
    SecureCredentialStore::Save(session);
}

void SavedSessionCredentialStore::ClearRefreshToken() {
    SecureCredentialStore::Clear();
}

}  // namespace zentrika::agent
