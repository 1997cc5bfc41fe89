/*
 * Keeps one refresh token in memory behind a mutex for tests. The three interface methods read,
 * replace or clear it, and each save or clear is counted. Put and Stored let a test seed and
 * inspect the token directly without touching the counters.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "agent/api/ICredentialStore.h"
#include "agent/api/TextChecks.h"

namespace zentrika::agent::test {

// Remembers the refresh token in memory and counts writes, so tests see what the session
// service decided to remember.
class InMemoryCredentialStore : public ICredentialStore {
public:
    std::optional<SecretString> TryLoadRefreshToken() override {
        std::lock_guard lock(mutex_);
        // A missing, empty or white-space token reads as none, so a blank saved token behaves like
        // a cleared one.
        if (IsBlank(token_)) return std::nullopt;
        return SecretString(*token_);
    }
    void SaveRefreshToken(std::string_view refreshToken) override {
        std::lock_guard lock(mutex_);
        token_ = std::string(refreshToken);
        ++saves_;
    }
    void ClearRefreshToken() override {
        std::lock_guard lock(mutex_);
        token_.reset();
        ++clears_;
    }

    std::optional<std::string> Stored() const {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void Put(std::string token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    // The counters are atomic, so these are read without taking the mutex.
    int Saves() const { return saves_; }
    int Clears() const { return clears_; }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    std::atomic<int> saves_{0};
    std::atomic<int> clears_{0};
};

}  // namespace zentrika::agent::test
