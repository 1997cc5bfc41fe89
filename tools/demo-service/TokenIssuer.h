#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/demo-service/ServiceClock.h"

namespace zentrika::demo {

// Bearer access tokens and single-use (rotating) refresh tokens. Only a SHA-256 of each
// token is kept, so the tokens themselves exist only in the answers sent to the client.
class TokenIssuer {
public:
    using Clock = std::chrono::system_clock;

    TokenIssuer(const ServiceClock& clock, std::chrono::seconds accessLifetime,
                std::chrono::seconds refreshLifetime);

    struct Issued {
        std::string accessToken;
        std::string refreshToken;
        Clock::time_point accessExpiresAt;
    };

    Issued Issue(const std::string& userId);

    // The user of a known, unexpired access token.
    std::optional<std::string> UserOfAccessToken(const std::string& token);

    // Consumes a known, unexpired refresh token and issues a new pair for its user. A refresh
    // token is accepted once: the rotated-out one is refused afterwards.
    std::optional<std::pair<std::string, Issued>> Rotate(const std::string& refreshToken);

    // Forgets every access token, as a service does when it restarts or revokes them; refresh
    // tokens stay valid, so a client can renew its session. Returns how many were forgotten.
    std::size_t ForgetAccessTokens();

private:
    struct Grant {
        std::string userId;
        Clock::time_point expiresAt;
    };
    void PurgeExpiredLocked(Clock::time_point now);
    Issued IssueLocked(const std::string& userId, Clock::time_point now);

    const ServiceClock& clock_;
    std::chrono::seconds accessLifetime_;
    std::chrono::seconds refreshLifetime_;
    std::mutex mutex_;
    std::map<std::string, Grant> accessGrants_;   // by token digest
    std::map<std::string, Grant> refreshGrants_;  // by token digest
};

}  // namespace zentrika::demo
