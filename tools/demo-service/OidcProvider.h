#pragma once

// A small OpenID Connect provider for the companies that sign their users in externally:
// discovery, an authorization endpoint that signs a configured user in without a form,
// a token endpoint for the authorization code flow with PKCE (S256 only) that answers with
// an RS256 ID token, and the verification of such ID tokens for the service's token exchange.

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "tools/demo-service/DemoData.h"
#include "tools/demo-service/ServiceClock.h"
#include "tools/demo-service/ServiceOptions.h"

namespace zentrika::demo {

class OidcProvider {
public:
    using Clock = std::chrono::system_clock;
    using Params = std::multimap<std::string, std::string>;

    OidcProvider(const DemoData& data, const ServiceOptions& options, const ServiceClock& clock,
                 crypto::RsaPrivateKey signingKey);

    // Must be set once, before any request is served: "http://127.0.0.1:<port>".
    void SetBaseUrl(std::string baseUrl) { baseUrl_ = std::move(baseUrl); }

    std::string Authority(const DemoCompany& company) const;
    nlohmann::ordered_json Discovery(const DemoCompany& company) const;
    nlohmann::ordered_json Jwks() const;
    std::string KeyId() const { return keyId_; }

    // What the authorization endpoint answers: a redirect to the client, or (when the client
    // or its redirect address cannot be trusted) an error page and no redirect at all.
    struct AuthorizationAnswer {
        int status = 302;
        std::string location;
        std::string errorPage;
    };
    AuthorizationAnswer Authorize(const DemoCompany& company, const Params& query);

    struct TokenAnswer {
        int status = 200;
        nlohmann::ordered_json body;
    };
    TokenAnswer ExchangeCode(const DemoCompany& company, const Params& form);

    // The user an ID token of `company`'s provider names, once its signature, algorithm,
    // issuer, audience and lifetime check out and the user belongs to the company.
    struct Verification {
        const DemoUser* user = nullptr;
        std::string reason;  // why it was refused
    };
    Verification VerifyIdToken(const DemoCompany& company, const std::string& idToken) const;

    // Signs `claims` as a compact JWS (RS256) with the provider key.
    std::string SignJwt(const nlohmann::ordered_json& claims) const;

private:
    struct PendingCode {
        std::string companyId;
        std::string clientId;
        std::string redirectUri;
        std::string codeChallenge;
        std::string nonce;
        std::string userId;
        Clock::time_point expiresAt;
    };

    const DemoData& data_;
    const ServiceOptions& options_;
    const ServiceClock& clock_;
    crypto::RsaPrivateKey signingKey_;
    std::string keyId_;
    std::string baseUrl_;
    std::mutex mutex_;
    std::map<std::string, PendingCode> codes_;  // by code digest
};

}  // namespace zentrika::demo
