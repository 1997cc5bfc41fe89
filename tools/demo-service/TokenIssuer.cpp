/*
 * Issues random access and refresh tokens and keeps only their SHA-256 digests, each mapped to a
 * user and an expiry, in two maps guarded by one mutex. Issue and Rotate both go through
 * IssueLocked, which first purges expired grants. Lookups compare expiry against the shared
 * ServiceClock, so a controlled clock decides when tokens lapse. Rotate removes the presented
 * refresh grant before issuing a new pair, so each refresh token works once.
 */
#include "tools/demo-service/TokenIssuer.h"

#include "platform/Crypto.h"
#include "tools/demo-service/Encoding.h"

namespace zentrika::demo {
namespace {

// 32 random bytes, Base64url-encoded so the token fits in headers and URLs without escaping.
std::string NewToken() {
    return Base64UrlEncode(crypto::RandomBytes(32));
}

// The map key is the upper-case hex SHA-256 of the token's bytes, so the same token always finds
// the same grant.
std::string DigestOf(const std::string& token) {
    return crypto::HexUpper(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(token)));
}

}  // namespace

TokenIssuer::TokenIssuer(const ServiceClock& clock, std::chrono::seconds accessLifetime,
                         std::chrono::seconds refreshLifetime)
    : clock_(clock), accessLifetime_(accessLifetime), refreshLifetime_(refreshLifetime) {}

TokenIssuer::Issued TokenIssuer::IssueLocked(const std::string& userId, Clock::time_point now) {
    PurgeExpiredLocked(now);
    // Rounded up to whole seconds, so the expiry written in the answer is exactly the one
    // enforced and never earlier than the configured lifetime.
    auto issuedAt = std::chrono::ceil<std::chrono::seconds>(now);
    // For example, now 10:00:00.250 with a 3600 s lifetime gives issuedAt 10:00:01 and an access
    // expiry of 11:00:01.
    Issued issued{NewToken(), NewToken(), issuedAt + accessLifetime_};
    accessGrants_[DigestOf(issued.accessToken)] = {userId, issued.accessExpiresAt};
    refreshGrants_[DigestOf(issued.refreshToken)] = {userId, issuedAt + refreshLifetime_};
    return issued;
}

TokenIssuer::Issued TokenIssuer::Issue(const std::string& userId) {
    std::lock_guard lock(mutex_);
    return IssueLocked(userId, clock_.Now());
}

std::optional<std::string> TokenIssuer::UserOfAccessToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = accessGrants_.find(DigestOf(token));
    // Expired entries stay in the map until the next issue purges them, but this expiry test
    // refuses them.
    if (it == accessGrants_.end() || clock_.Now() >= it->second.expiresAt) return std::nullopt;
    return it->second.userId;
}

std::optional<std::pair<std::string, TokenIssuer::Issued>> TokenIssuer::Rotate(
    const std::string& refreshToken) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.Now();
    auto it = refreshGrants_.find(DigestOf(refreshToken));
    if (it == refreshGrants_.end()) return std::nullopt;
    Grant grant = it->second;
    // The grant is erased before the expiry check, so an expired refresh token is removed too, and
    // a second attempt with it finds nothing.
    refreshGrants_.erase(it);
    if (now >= grant.expiresAt) return std::nullopt;
    return std::make_pair(grant.userId, IssueLocked(grant.userId, now));
}

std::size_t TokenIssuer::ForgetAccessTokens() {
    std::lock_guard lock(mutex_);
    // The count includes entries already past expiry that no issue has purged yet.
    const std::size_t forgotten = accessGrants_.size();
    accessGrants_.clear();
    return forgotten;
}

void TokenIssuer::PurgeExpiredLocked(Clock::time_point now) {
    std::erase_if(accessGrants_, [&](const auto& entry) { return now >= entry.second.expiresAt; });
    std::erase_if(refreshGrants_, [&](const auto& entry) { return now >= entry.second.expiresAt; });
}

}  // namespace zentrika::demo
