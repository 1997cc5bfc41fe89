#pragma once

// The single JSON configuration of the API client: which types can be read and written and
// the member rules they follow.
//
// - Writing: members in declaration order under their exact names, compact, an absent text as
//   null, bytes as padded standard Base64, date-times in ISO 8601 with their offset. The agent
//   writes only requests, which carry credentials: the text is a SecretString.
// - Reading: member names match without regard to ASCII letter case; unknown members are
//   skipped; a missing member keeps the record's default. null makes text, bytes and lists
//   absent and is an error for a date-time. Bytes must be padded standard Base64. A wrong JSON
//   kind for a member (a number for text, an object for a list) is an error.
// - Records that hold a secret (tokens) are read in place inside a wiping buffer; the others
//   (lists, key material, provider documents) with nlohmann/json. Both bound the nesting depth.
// - Failures are zentrika::Error of kind Json.
//
// The configuration knows a fixed set of types. Asking for any other type does not compile
// (ApiJsonType), so the "type not configured" case cannot happen at run time.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/api/ApiModels.h"
#include "agent/storage/JsonLimits.h"
#include "platform/SecretString.h"

namespace zentrika::agent {

namespace detail {
template <class T>
struct IsApiJsonType : std::false_type {};
#define ZENTRIKA_API_JSON_TYPE(T) \
    template <>                   \
    struct IsApiJsonType<T> : std::true_type {}
ZENTRIKA_API_JSON_TYPE(PasswordTokenRequest);
ZENTRIKA_API_JSON_TYPE(RefreshTokenRequest);
ZENTRIKA_API_JSON_TYPE(ExternalTokenExchangeRequest);
ZENTRIKA_API_JSON_TYPE(AuthTokenResponse);
ZENTRIKA_API_JSON_TYPE(UserInfoResponse);
ZENTRIKA_API_JSON_TYPE(UserKeys);
ZENTRIKA_API_JSON_TYPE(CompanyKeysDto);
ZENTRIKA_API_JSON_TYPE(CertificateKeyDto);
ZENTRIKA_API_JSON_TYPE(CompanyCertificateDto);
ZENTRIKA_API_JSON_TYPE(CompanyUserCertificateDto);
ZENTRIKA_API_JSON_TYPE(CompanyListItemDto);
ZENTRIKA_API_JSON_TYPE(CertificateGroupDto);
ZENTRIKA_API_JSON_TYPE(MessageResponse);
ZENTRIKA_API_JSON_TYPE(ExternalProviderConfigurationResponse);
ZENTRIKA_API_JSON_TYPE(OpenIdConfigurationDocument);
ZENTRIKA_API_JSON_TYPE(OidcTokenDocument);
ZENTRIKA_API_JSON_TYPE(std::vector<CompanyListItemDto>);
ZENTRIKA_API_JSON_TYPE(std::vector<CertificateGroupDto>);
ZENTRIKA_API_JSON_TYPE(std::vector<CompanyCertificateDto>);
ZENTRIKA_API_JSON_TYPE(std::vector<CompanyUserCertificateDto>);
ZENTRIKA_API_JSON_TYPE(std::string);               // text
ZENTRIKA_API_JSON_TYPE(Bytes);                     // bytes
ZENTRIKA_API_JSON_TYPE(DateTimeOffset);            // date-time
ZENTRIKA_API_JSON_TYPE(std::vector<std::string>);  // list of text
#undef ZENTRIKA_API_JSON_TYPE
}  // namespace detail

// A type the JSON configuration knows.
template <class T>
concept ApiJsonType = detail::IsApiJsonType<T>::value;

class ZentrikaApiSessionJsonContext {
public:
    // UTF-8 JSON text → value; no value when the text is the JSON literal null.
    template <ApiJsonType T>
    static std::optional<T> Parse(std::string_view json, const JsonLimits& limits = {});

    // Value → compact UTF-8 JSON text.
    template <ApiJsonType T>
    static SecretString Write(const T& value);
};

}  // namespace zentrika::agent
