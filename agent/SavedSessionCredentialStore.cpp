/*
 * Adapts SecureCredentialStore's whole-record load, save and clear to the refresh-token-only
 * interface the session service uses.
 */
#include "agent/SavedSessionCredentialStore.h"

#include "agent/storage/SecureCredentialStore.h"
#include "agent/storage/TextEncoding.h"

namespace zentrika::agent {

SavedSessionCredentialStore::SavedSessionCredentialStore(
    std::shared_ptr<SecureCredentialStore> store)
    : store_(store ? std::move(store) : std::make_shared<SecureCredentialStore>()) {}

std::optional<SecretString> SavedSessionCredentialStore::TryLoadRefreshToken() {
    SavedSession session;
    // A failed load, a record without a token and a blank token all give no value.
    if (!store_->TryLoad(session) || !session.RefreshToken || IsBlank(*session.RefreshToken)) {
        return std::nullopt;
    }
    return std::move(session.RefreshToken);
}

void SavedSessionCredentialStore::SaveRefreshToken(std::string_view refreshToken) {
    // Builds a new record carrying only the token and hands it to the store's Save.
    SavedSession session;
    session.RefreshToken = refreshToken;
    store_->Save(session);
}

void SavedSessionCredentialStore::ClearRefreshToken() {
    // Removes the stored record through the store's Clear rather than saving an empty token.
    store_->Clear();
}

}  // namespace zentrika::agent
