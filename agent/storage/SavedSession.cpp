#include "agent/storage/SavedSession.h"

#include "platform/SecureBuffer.h"

namespace zentrika::agent {

namespace {
void WipeMember(std::optional<std::string>& member) noexcept {
    if (member) WipeString(*member);
}
}  // namespace

// Assignments wipe the old text first: a string that grows frees its old buffer unwiped.
SavedSession& SavedSession::operator=(const SavedSession& other) {
    if (this != &other) {
        Wipe();
        RefreshToken = other.RefreshToken;
        MasterPassword = other.MasterPassword;
    }
    return *this;
}

SavedSession& SavedSession::operator=(SavedSession&& other) noexcept {
    if (this != &other) {
        Wipe();
        RefreshToken = std::move(other.RefreshToken);
        MasterPassword = std::move(other.MasterPassword);
        other.Wipe();
    }
    return *this;
}

SavedSession::~SavedSession() {
    Wipe();
}

void SavedSession::Wipe() noexcept {
    WipeMember(RefreshToken);
    WipeMember(MasterPassword);
}

}  // namespace zentrika::agent
