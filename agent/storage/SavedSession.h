#pragma once

#include <optional>
#include <string>

namespace zentrika::agent {

// What the credential store remembers: the refresh token of a kept session and, at the user's
// request, the master password. An absent member (JSON null) differs from an empty one only in
// how it is written back. Both members are secrets: they are wiped whenever a session object
// lets go of them (destruction and assignment; a moved-from session is wiped too).
struct SavedSession {
    std::optional<std::string> RefreshToken = std::string();
    std::optional<std::string> MasterPassword = std::string();

    SavedSession() = default;
    SavedSession(const SavedSession&) = default;
    SavedSession(SavedSession&&) noexcept = default;
    SavedSession& operator=(const SavedSession& other);
    SavedSession& operator=(SavedSession&& other) noexcept;
    ~SavedSession();

    // Overwrites both members' storage with zeros and empties them (absent ones stay absent).
    void Wipe() noexcept;
};

}  // namespace zentrika::agent
