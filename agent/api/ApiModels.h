#pragma once

// The records the agent exchanges with the certificate service's HTTP API and with a company's
// OpenID Connect identity provider. Plain data: public members with their defaults, nothing
// else. Members that hold a credential are SecretString, which wipes itself, so no record needs
// a destructor of its own. Their JSON form is handled by ZentrikaApiSessionJsonContext.
//
// Absent versus empty: a JSON null makes a member absent. Members where absent and empty lead
// to different behaviour are std::optional (the request records, written with null, and
// MessageResponse::Message). Everywhere else nothing tells the two apart, so an absent text
// reads as the empty string, absent bytes as no bytes and an absent list as an empty list.
//
// Identifiers (users, companies, groups, certificates) are opaque text: only passed back to the
// API and compared for equality.

#include <optional>
#include <string>
#include <vector>

#include "agent/api/DateTimeOffset.h"
#include "platform/SecretString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// ---- Requests sent to the API (written in member order; an absent member is written as null)

// Body of POST /v1/auth/token.
struct PasswordTokenRequest {
    std::optional<std::string> UserNameOrEmail = std::string();
    std::optional<SecretString> Password = SecretString();
};

// Body of POST /v1/auth/refresh.
struct RefreshTokenRequest {
    std::optional<SecretString> RefreshToken = SecretString();
};

// Body of POST /v1/auth/token/external.
struct ExternalTokenExchangeRequest {
    std::optional<std::string> CompanyId = std::string();
    std::optional<SecretString> IdToken = SecretString();
};

// ---- Answers of the API

// Answer of /v1/auth/token, /v1/auth/refresh and /v1/auth/token/external.
struct AuthTokenResponse {
    SecretString AccessToken;
    SecretString RefreshToken;  // may be empty: nothing to remember
    std::string TokenType = "Bearer";
    DateTimeOffset ExpiresAtUtc;
    std::string UserId;
    std::string UserName;
    std::string Email;
};

// The session's own copy of a token (never JSON). The refresh token is deliberately not here.
struct TokenResponse {
    SecretString AccessToken;
    std::string TokenType;
    std::string UserId;
    std::string UserName;
    std::string Email;
    DateTimeOffset ExpiresAtUtc;
};

// Answer of GET /v1/auth/me.
struct UserInfoResponse {
    std::string UserId;
    std::string UserName;
    std::string Email;
    std::string Name;
    std::string Surname;
    std::vector<std::string> Roles;
};

// Answer of GET /v1/auth/keys: the user's key pair, private key wrapped under the master
// password. Base64 members hold the decoded bytes.
struct UserKeys {
    std::string PublicKey;
    Bytes EncryptedPrivateKey;
    Bytes Salt;
    Bytes Iv;
};

// Answer of GET /v1/auth/company-keys/{companyId}. Note the member spelled IV here.
struct CompanyKeysDto {
    std::string PublicKey;
    Bytes EncryptedPrivateKey;
    Bytes EncryptedAesKey;
    Bytes IV;
};

// Answer of GET /{certificate path}/{id}/key. The members are text holding Base64, kept as
// received; the key services decode them.
struct CertificateKeyDto {
    std::string EncryptedPrivateKey;
    std::string RsaEncryptedKey;
    std::string Iv;
};

// Common base of the certificate records. Polymorphic so that the certificate path can be
// chosen from a record's dynamic kind.
struct BaseCertificateDto {
    std::string Id;  // also the key name of a loaded certificate
    std::string CompanyId;
    std::string Thumbprint;
    DateTimeOffset ExpirationDate;
    std::string Alias;
    std::string CommonName;

    BaseCertificateDto() = default;
    BaseCertificateDto(const BaseCertificateDto&) = default;
    BaseCertificateDto(BaseCertificateDto&&) = default;
    BaseCertificateDto& operator=(const BaseCertificateDto&) = default;
    BaseCertificateDto& operator=(BaseCertificateDto&&) = default;
    virtual ~BaseCertificateDto() = default;
};

// Element of GET /v1/company-certificates.
struct CompanyCertificateDto : BaseCertificateDto {
    std::string CertificateGroupId;
    std::string CertificateGroupName;
};

// Element of GET /v1/company-user-certificates.
struct CompanyUserCertificateDto : BaseCertificateDto {
    std::string CompanyUserId;
    std::string UserId;
    std::string UserName;
    std::string Name;
    std::string Surname;
};

enum class CertificateKind : int {
    Company = 0,      // key wrapped for the company
    CompanyUser = 1,  // key wrapped for the user
};

// One loaded certificate (never JSON): the listed record plus its public part exactly as the
// API returned it. Made from a CompanyUserCertificateDto it has CompanyUser, otherwise Company.
struct CertificateWithPublicDto : BaseCertificateDto {
    std::string PublicPart;
    CertificateKind Kind = CertificateKind::Company;
};

// Element of GET /v1/companies.
struct CompanyListItemDto {
    std::string Id;
    std::string Name;
};

// Element of GET /v1/company-certificates/groups.
struct CertificateGroupDto {
    std::string Id;
    std::string Name;
    std::string CompanyId;
};

// Answer of POST /v1/auth/master-password/change/request.
struct MessageResponse {
    std::optional<std::string> Message = std::string();
};

// ---- External identity provider sign-in

inline constexpr const char* kDefaultOpenIdScope = "openid profile email";

// Answer of GET /v1/auth/token/external/config.
struct ExternalProviderConfigurationResponse {
    std::string Authority;
    std::string ClientId;
    std::string Scope = kDefaultOpenIdScope;
};

// The provider's discovery document; JSON names "authorization_endpoint" and "token_endpoint".
struct OpenIdConfigurationDocument {
    std::string AuthorizationEndpoint;
    std::string TokenEndpoint;
};

// The provider's token answer; JSON name "id_token".
struct OidcTokenDocument {
    SecretString IdToken;
};

}  // namespace zentrika::agent
