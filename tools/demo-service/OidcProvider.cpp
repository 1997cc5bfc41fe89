/*
 * Serves a per-company OpenID Connect provider: discovery and JWKS documents, an authorization
 * endpoint that signs in the configured demo user without a form, a token endpoint for the code
 * flow with PKCE, and verification of the ID tokens it signs. Authorize stores a pending code
 * under the SHA-256 of that code, guarded by mutex_. ExchangeCode removes that entry, checks the
 * PKCE verifier and issues an ID token through SignJwt. VerifyIdToken later checks such a token
 * against the same key and company. SetBaseUrl has to come first, since every issuer and endpoint
 * URL starts with the base URL.
 */
#include "tools/demo-service/OidcProvider.h"

#include <algorithm>

#include "platform/AsciiText.h"
#include "platform/UriEscape.h"
#include "tools/demo-service/Encoding.h"

namespace zentrika::demo {
namespace {

using nlohmann::ordered_json;

// Params is a multimap, so when a name repeats, find returns one of its values.
std::optional<std::string> Param(const OidcProvider::Params& params, const std::string& name) {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// Pending codes are keyed by this uppercase hex digest rather than by the code itself, so the map
// never holds a code that could be exchanged.
std::string DigestHex(const std::string& text) {
    return crypto::HexUpper(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(text)));
}

// Accepts only letters, digits, '-', '.', '_' and '~', with a length between min and max
// inclusive; verifiers use 43 to 128 and challenges exactly 43.
bool IsPkceText(const std::string& text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
               c == '~';
    });
}

// Splits on single spaces and compares each token as a whole: "openid profile" has openid, but
// "openidx" does not, and an empty string yields one empty token and no match.
bool HasScope(const std::string& scopes, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= scopes.size()) {
        std::size_t end = scopes.find(' ', start);
        if (end == std::string::npos) end = scopes.size();
        if (scopes.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string ErrorPage(const std::string& message) {
    return "<html><body><h3>Solicitud de autenticación no válida</h3><p>" + message +
           "</p></body></html>";
}

ordered_json OAuthError(const std::string& error, const std::string& description) {
    return ordered_json{{"error", error}, {"error_description", description}};
}

}  // namespace

OidcProvider::OidcProvider(const DemoData& data, const ServiceOptions& options,
                           const ServiceClock& clock, crypto::RsaPrivateKey signingKey)
    : data_(data), options_(options), clock_(clock), signingKey_(std::move(signingKey)) {
    Bytes spki = signingKey_.PublicKey().SubjectPublicKeyInfo();
    // The key id is the first 16 characters of the Base64 URL SHA-256 of the public key's
    // SubjectPublicKeyInfo, so it changes only when the signing key does.
    keyId_ = Base64UrlEncode(crypto::Digest(crypto::HashAlgorithm::Sha256, spki)).substr(0, 16);
}

std::string OidcProvider::Authority(const DemoCompany& company) const {
    // The company id is escaped because it becomes a path segment of the issuer and of every
    // endpoint URL built from it.
    return baseUrl_ + "/oidc/" + EscapeDataString(company.id);
}

ordered_json OidcProvider::Discovery(const DemoCompany& company) const {
    const std::string authority = Authority(company);
    return ordered_json{
        {"issuer", authority},
        {"authorization_endpoint", authority + "/authorize"},
        {"token_endpoint", authority + "/token"},
        {"jwks_uri", authority + "/jwks"},
        {"response_types_supported", {"code"}},
        {"grant_types_supported", {"authorization_code"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"RS256"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"scopes_supported", {"openid", "profile", "email"}},
        {"token_endpoint_auth_methods_supported", {"none"}},
        {"claims_supported", {"iss", "sub", "aud", "exp", "iat", "nonce", "email", "name"}},
    };
}

ordered_json OidcProvider::Jwks() const {
    crypto::RsaPublicKey key = signingKey_.PublicKey();
    // Modulus and exponent are Base64 URL encoded, and the kid is the one SignJwt writes into each
    // token header, so a client can pick this key.
    return ordered_json{{"keys",
                         {{{"kty", "RSA"},
                           {"use", "sig"},
                           {"alg", "RS256"},
                           {"kid", keyId_},
                           {"n", Base64UrlEncode(key.Modulus())},
                           {"e", Base64UrlEncode(key.Exponent())}}}}};
}

OidcProvider::AuthorizationAnswer OidcProvider::Authorize(const DemoCompany& company,
                                                          const Params& query) {
    const auto clientId = Param(query, "client_id");
    const auto redirectUri = Param(query, "redirect_uri");
    const auto state = Param(query, "state");
    AuthorizationAnswer answer;

    // An unknown client or redirect address gets an error page: redirecting there would hand
    // the answer to whoever wrote the link.
    if (!clientId || *clientId != company.externalProvider->clientId) {
        answer.status = 400;
        answer.errorPage = ErrorPage("client_id desconocido.");
        return answer;
    }
    // Only exact string matches against the configured list count; there is no prefix or pattern
    // matching.
    const auto& allowed = options_.oidcRedirectUris;
    if (!redirectUri || std::find(allowed.begin(), allowed.end(), *redirectUri) == allowed.end()) {
        answer.status = 400;
        answer.errorPage = ErrorPage("redirect_uri no registrada para este cliente.");
        return answer;
    }

    auto redirect = [&](const std::vector<std::pair<std::string, std::string>>& values) {
        std::string location = *redirectUri;
        char separator = location.find('?') == std::string::npos ? '?' : '&';
        for (const auto& [name, value] : values) {
            location += separator + name + "=" + EscapeDataString(value);
            separator = '&';
        }
        if (state) location += std::string(1, separator) + "state=" + EscapeDataString(*state);
        answer.status = 302;
        answer.location = location;
        return answer;
    };
    auto fail = [&](const std::string& error, const std::string& description) {
        return redirect({{"error", error}, {"error_description", description}});
    };

    // From here on the client and redirect address are known, so each failure is sent back to the
    // client as an error redirect, in the order these checks run.
    if (Param(query, "response_type").value_or("") != "code")
        return fail("unsupported_response_type", "Only response_type=code is supported.");
    if (Param(query, "code_challenge_method").value_or("") != "S256")
        return fail("invalid_request", "code_challenge_method must be S256.");
    const std::string challenge = Param(query, "code_challenge").value_or("");
    if (challenge.size() != 43 || !IsPkceText(challenge, 43, 43))
        return fail("invalid_request", "code_challenge must be a Base64 URL SHA-256 value.");
    if (!HasScope(Param(query, "scope").value_or(""), "openid"))
        return fail("invalid_scope", "The openid scope is required.");
    // oidcDeny makes the provider act as if the user turned the sign-in down.
    if (options_.oidcDeny) return fail("access_denied", "The user refused the sign-in.");

    // The signed-in user is always the configured oidcUser; no credentials are asked for.
    const DemoUser* user = data_.FindUserByLogin(options_.oidcUser);
    if (user == nullptr) return fail("login_required", "No demo user is configured.");

    // 32 random bytes, Base64 URL encoded, form the one-time code handed to the client.
    const std::string code = Base64UrlEncode(crypto::RandomBytes(32));
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.Now();
        // Expired codes are pruned on each authorization, so codes that are never exchanged do not
        // pile up.
        std::erase_if(codes_, [&](const auto& entry) { return now >= entry.second.expiresAt; });
        // The code is bound to company, client, redirect address, challenge, nonce and user, all
        // checked again at exchange; a missing nonce is stored as empty.
        codes_[DigestHex(code)] = {company.id,
                                   *clientId,
                                   *redirectUri,
                                   challenge,
                                   Param(query, "nonce").value_or(""),
                                   user->id,
                                   now + options_.authorizationCodeLifetime};
    }
    return redirect({{"code", code}});
}

OidcProvider::TokenAnswer OidcProvider::ExchangeCode(const DemoCompany& company,
                                                     const Params& form) {
    auto refuse = [](int status, const std::string& error, const std::string& description) {
        return TokenAnswer{status, OAuthError(error, description)};
    };
    // Failures here answer with an OAuth JSON error body; only an unknown client_id gets 401, all
    // others 400.
    if (Param(form, "grant_type").value_or("") != "authorization_code")
        return refuse(400, "unsupported_grant_type", "Only authorization_code is supported.");
    const std::string clientId = Param(form, "client_id").value_or("");
    if (clientId != company.externalProvider->clientId)
        return refuse(401, "invalid_client", "Unknown client_id.");
    const std::string code = Param(form, "code").value_or("");
    if (code.empty()) return refuse(400, "invalid_request", "code is required.");

    PendingCode pending;
    {
        // A code is spent by its first exchange, successful or not, so a wrong verifier
        // cannot be retried against it.
        std::lock_guard lock(mutex_);
        auto it = codes_.find(DigestHex(code));
        if (it == codes_.end())
            return refuse(400, "invalid_grant", "Unknown or already used code.");
        pending = it->second;
        codes_.erase(it);
    }
    // Expiry is checked after the code was removed, so an expired code is gone either way.
    if (clock_.Now() >= pending.expiresAt)
        return refuse(400, "invalid_grant", "The code has expired.");
    if (pending.companyId != company.id || pending.clientId != clientId)
        return refuse(400, "invalid_grant", "The code was issued to another client.");
    // The redirect_uri must repeat the one from the authorization request exactly; a missing one
    // compares as empty and fails.
    if (Param(form, "redirect_uri").value_or("") != pending.redirectUri)
        return refuse(400, "invalid_grant", "redirect_uri differs from the authorization request.");
    const std::string verifier = Param(form, "code_verifier").value_or("");
    if (!IsPkceText(verifier, 43, 128))
        return refuse(400, "invalid_grant", "code_verifier is missing or malformed.");
    // The Base64 URL SHA-256 of the verifier must equal the stored challenge; the constant-time
    // compare keeps timing from showing how much of it matched.
    const std::string expected =
        Base64UrlEncode(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(verifier)));
    if (!crypto::ConstantTimeEquals(AsBytes(expected), AsBytes(pending.codeChallenge)))
        return refuse(400, "invalid_grant", "code_verifier does not match the code_challenge.");

    const DemoUser* user = data_.FindUserById(pending.userId);
    // Truncated to whole seconds so exp, iat and auth_time are integral Unix times: with now at
    // 1000 and a 300-second lifetime, exp is 1300.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now());
    ordered_json claims{
        {"iss", Authority(company)}, {"sub", user->id},
        {"aud", clientId},           {"exp", UnixSeconds(now + options_.idTokenLifetime)},
        {"iat", UnixSeconds(now)},   {"auth_time", UnixSeconds(now)},
    };
    // nonce appears only when the authorization request supplied one, since an absent nonce was
    // stored as empty.
    if (!pending.nonce.empty()) claims["nonce"] = pending.nonce;
    claims["email"] = user->email;
    claims["email_verified"] = true;
    claims["name"] = user->name + " " + user->surname;
    claims["preferred_username"] = user->userName;

    // The access token is random and kept nowhere; only the signed ID token carries the sign-in.
    ordered_json body{
        {"access_token", Base64UrlEncode(crypto::RandomBytes(32))},
        {"token_type", "Bearer"},
        {"expires_in", options_.idTokenLifetime.count()},
        {"scope", "openid profile email"},
        {"id_token", SignJwt(claims)},
    };
    return {200, std::move(body)};
}

std::string OidcProvider::SignJwt(const ordered_json& claims) const {
    // Header and claims are serialised by dump() and each Base64 URL encoded; the signing input is
    // the two joined by a dot.
    ordered_json header{{"alg", "RS256"}, {"kid", keyId_}, {"typ", "JWT"}};
    const std::string input =
        Base64UrlEncode(AsBytes(header.dump())) + "." + Base64UrlEncode(AsBytes(claims.dump()));
    Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(input));
    // RS256 means an RSA PKCS#1 v1.5 signature over the SHA-256 of that input, which is hashed
    // here before signing.
    Bytes signature = signingKey_.SignHash(hash, crypto::HashAlgorithm::Sha256,
                                           crypto::SignaturePadding::Pkcs1());
    return input + "." + Base64UrlEncode(signature);
}

OidcProvider::Verification OidcProvider::VerifyIdToken(const DemoCompany& company,
                                                       const std::string& idToken) const {
    auto refuse = [](std::string reason) { return Verification{nullptr, std::move(reason)}; };
    if (!company.externalProvider) return refuse("la compañía no usa un proveedor externo");

    const std::size_t first = idToken.find('.');
    // second stays npos when there is no first dot, so both cases fail the test below; a third dot
    // also fails, which leaves exactly three parts.
    const std::size_t second = first == std::string::npos ? first : idToken.find('.', first + 1);
    if (second == std::string::npos || idToken.find('.', second + 1) != std::string::npos)
        return refuse("formato JWT no válido");
    auto header = Base64UrlDecode(std::string_view(idToken).substr(0, first));
    auto payload = Base64UrlDecode(std::string_view(idToken).substr(first + 1, second - first - 1));
    auto signature = Base64UrlDecode(std::string_view(idToken).substr(second + 1));
    if (!header || !payload || !signature) return refuse("formato JWT no válido");

    // Parsing with exceptions turned off yields a discarded value on malformed JSON, which the
    // is_object checks then reject.
    nlohmann::json headerJson =
        nlohmann::json::parse(header->begin(), header->end(), nullptr, false);
    nlohmann::json claims = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
    if (!headerJson.is_object() || !claims.is_object()) return refuse("formato JWT no válido");

    // Only the provider's own algorithm and key: "none" and HMAC tricks are refused.
    if (headerJson.value("alg", "") != "RS256") return refuse("algoritmo no admitido");
    // A header without kid is accepted; one naming any other kid is refused.
    if (headerJson.contains("kid") && headerJson["kid"] != keyId_)
        return refuse("clave de firma desconocida");
    // The signature covers the first two encoded parts exactly as they appear in the token, not a
    // re-serialisation of the decoded JSON.
    Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256,
                                AsBytes(std::string_view(idToken).substr(0, second)));
    if (!signingKey_.PublicKey().VerifyHash(hash, *signature, crypto::HashAlgorithm::Sha256,
                                            crypto::SignaturePadding::Pkcs1()))
        return refuse("firma no válida");

    if (!claims["iss"].is_string() || claims["iss"] != Authority(company))
        return refuse("emisor no válido");
    const auto& aud = claims["aud"];
    const std::string& clientId = company.externalProvider->clientId;
    // aud may be a single string or an array that contains the client id.
    bool audienceOk = (aud.is_string() && aud == clientId) ||
                      (aud.is_array() && std::find(aud.begin(), aud.end(), clientId) != aud.end());
    if (!audienceOk) return refuse("audiencia no válida");
    const auto now = UnixSeconds(clock_.Now());
    // exp must lie strictly in the future: a token whose exp equals the current second is refused.
    if (!claims["exp"].is_number_integer() || claims["exp"].get<std::int64_t>() <= now)
        return refuse("token caducado");
    // iat is optional, but may be at most 60 seconds ahead of the clock, allowing for slight skew.
    if (claims.contains("iat") &&
        (!claims["iat"].is_number_integer() || claims["iat"].get<std::int64_t>() > now + 60))
        return refuse("fecha de emisión no válida");
    if (!claims["email"].is_string()) return refuse("falta el correo electrónico");

    const DemoUser* user = nullptr;
    // The email claim is matched against users ignoring ASCII case, and the user found must also
    // be a member of this company.
    for (const auto& candidate : data_.users)
        if (EqualsIgnoreAsciiCase(candidate.email, claims["email"].get<std::string>()))
            user = &candidate;
    if (user == nullptr || user->MembershipOf(company.id) == nullptr)
        return refuse("el usuario no pertenece a la compañía");
    return {user, {}};
}

}  // namespace zentrika::demo
