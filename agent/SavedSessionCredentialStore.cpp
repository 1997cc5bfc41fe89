#include "agent/SavedSessionCredentialStore.h"

#include "agent/storage/SecureCredentialStore.h"
#include "agent/storage/TextEncoding.h"

namespace zentrika::agent {

SavedSessionCredentialStore::SavedSessionCredentialStore(
    std::shared_ptr<SecureCredentialStore> store)
    : store_(store ? std::move(store) : std::make_shared<SecureCredentialStore>()) {}

std::optional<std::string> SavedSessionCredentialStore::TryLoadRefreshToken() {
    SavedSession session;
    if (!store_->TryLoad(session) || !session.RefreshToken || IsBlank(*session.RefreshToken)) {
        return std::nullopt;
    }
    // The caller wipes the returned text; `session` wipes its own copy when it ends.
    return std::optional<std::string>(*session.RefreshToken);
}

void SavedSessionCredentialStore::SaveRefreshToken(std::string_view refreshToken) {
    SavedSession session;
    session.RefreshToken = std::string(refreshToken);
    store_->Save(session);
}

void SavedSessionCredentialStore::ClearRefreshToken() {
    store_->Clear();
}

}  // namespace zentrika::agent
