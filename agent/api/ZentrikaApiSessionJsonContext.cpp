/*
 * Converts the API's request and response records to and from JSON. Each record type has a Record
 * specialization giving its name and its JSON member names paired with member pointers. Generic
 * ReadValue and WriteValue overloads walk those tuples with fold expressions, recursing through
 * optionals, lists and nested records, and build paths such as "$.Roles[2]" for conversion errors.
 * Parse reads records with secret members through the secret document and all else through the
 * plain one; Write always uses the wiping writer. Only the types instantiated at the end can be
 * used.
 */
#include "agent/api/ZentrikaApiSessionJsonContext.h"

#include <tuple>
#include <type_traits>

#include "agent/storage/JsonDocuments.h"
#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::agent {

namespace {

// One member of a record: its JSON name and where it lives.
template <class Class, class Member>
struct Field {
    using MemberType = Member;
    // The JSON member name: matched against incoming keys with JsonNameMatches, and written as the
    // key.
    std::string_view name;
    // Applied with .* to the record being read or written.
    Member Class::*member;
};
// Lets Field{"Id", &X::Id} deduce Class and Member from the member pointer alone.
template <class Class, class Member>
Field(std::string_view, Member Class::*) -> Field<Class, Member>;

// Left undefined: only specialised types satisfy IsRecord. kName names the expected type in
// conversion errors, and kFields lists the members in the order Write emits them.
template <class T>
struct Record;  // name and members of each record type

template <>
struct Record<PasswordTokenRequest> {
    static constexpr std::string_view kName = "PasswordTokenRequest";
    // The tuple order is the key order of the output, here UserNameOrEmail first and then
    // Password.
    static constexpr auto kFields =
        std::tuple{Field{"UserNameOrEmail", &PasswordTokenRequest::UserNameOrEmail},
                   Field{"Password", &PasswordTokenRequest::Password}};
};
template <>
struct Record<RefreshTokenRequest> {
    static constexpr std::string_view kName = "RefreshTokenRequest";
    static constexpr auto kFields =
        std::tuple{Field{"RefreshToken", &RefreshTokenRequest::RefreshToken}};
};
template <>
struct Record<ExternalTokenExchangeRequest> {
    static constexpr std::string_view kName = "ExternalTokenExchangeRequest";
    static constexpr auto kFields =
        std::tuple{Field{"CompanyId", &ExternalTokenExchangeRequest::CompanyId},
                   Field{"IdToken", &ExternalTokenExchangeRequest::IdToken}};
};
template <>
struct Record<AuthTokenResponse> {
    static constexpr std::string_view kName = "AuthTokenResponse";
    static constexpr auto kFields =
        std::tuple{Field{"AccessToken", &AuthTokenResponse::AccessToken},
                   Field{"RefreshToken", &AuthTokenResponse::RefreshToken},
                   Field{"TokenType", &AuthTokenResponse::TokenType},
                   Field{"ExpiresAtUtc", &AuthTokenResponse::ExpiresAtUtc},
                   Field{"UserId", &AuthTokenResponse::UserId},
                   Field{"UserName", &AuthTokenResponse::UserName},
                   Field{"Email", &AuthTokenResponse::Email}};
};
template <>
struct Record<UserInfoResponse> {
    static constexpr std::string_view kName = "UserInfoResponse";
    static constexpr auto kFields = std::tuple{Field{"UserId", &UserInfoResponse::UserId},
                                               Field{"UserName", &UserInfoResponse::UserName},
                                               Field{"Email", &UserInfoResponse::Email},
                                               Field{"Name", &UserInfoResponse::Name},
                                               Field{"Surname", &UserInfoResponse::Surname},
                                               Field{"Roles", &UserInfoResponse::Roles}};
};
template <>
struct Record<UserKeys> {
    static constexpr std::string_view kName = "UserKeys";
    static constexpr auto kFields =
        std::tuple{Field{"PublicKey", &UserKeys::PublicKey},
                   Field{"EncryptedPrivateKey", &UserKeys::EncryptedPrivateKey},
                   Field{"Salt", &UserKeys::Salt}, Field{"Iv", &UserKeys::Iv}};
};
template <>
struct Record<CompanyKeysDto> {
    static constexpr std::string_view kName = "CompanyKeysDto";
    static constexpr auto kFields =
        std::tuple{Field{"PublicKey", &CompanyKeysDto::PublicKey},
                   Field{"EncryptedPrivateKey", &CompanyKeysDto::EncryptedPrivateKey},
                   Field{"EncryptedAesKey", &CompanyKeysDto::EncryptedAesKey},
                   Field{"IV", &CompanyKeysDto::IV}};
};
template <>
struct Record<CertificateKeyDto> {
    static constexpr std::string_view kName = "CertificateKeyDto";
    static constexpr auto kFields =
        std::tuple{Field{"EncryptedPrivateKey", &CertificateKeyDto::EncryptedPrivateKey},
                   Field{"RsaEncryptedKey", &CertificateKeyDto::RsaEncryptedKey},
                   Field{"Iv", &CertificateKeyDto::Iv}};
};
// Members shared by both certificate records. tuple_cat puts them first, and their
// BaseCertificateDto member pointers are applied to the derived record through .*.
constexpr auto kBaseCertificateFields =
    std::tuple{Field{"Id", &BaseCertificateDto::Id},
               Field{"CompanyId", &BaseCertificateDto::CompanyId},
               Field{"Thumbprint", &BaseCertificateDto::Thumbprint},
               Field{"ExpirationDate", &BaseCertificateDto::ExpirationDate},
               Field{"Alias", &BaseCertificateDto::Alias},
               Field{"CommonName", &BaseCertificateDto::CommonName}};
template <>
struct Record<CompanyCertificateDto> {
    static constexpr std::string_view kName = "CompanyCertificateDto";
    // So a CompanyCertificateDto is written with the six base keys first, then CertificateGroupId
    // and CertificateGroupName.
    static constexpr auto kFields = std::tuple_cat(
        kBaseCertificateFields,
        std::tuple{Field{"CertificateGroupId", &CompanyCertificateDto::CertificateGroupId},
                   Field{"CertificateGroupName", &CompanyCertificateDto::CertificateGroupName}});
};
template <>
struct Record<CompanyUserCertificateDto> {
    static constexpr std::string_view kName = "CompanyUserCertificateDto";
    static constexpr auto kFields =
        std::tuple_cat(kBaseCertificateFields,
                       std::tuple{Field{"CompanyUserId", &CompanyUserCertificateDto::CompanyUserId},
                                  Field{"UserId", &CompanyUserCertificateDto::UserId},
                                  Field{"UserName", &CompanyUserCertificateDto::UserName},
                                  Field{"Name", &CompanyUserCertificateDto::Name},
                                  Field{"Surname", &CompanyUserCertificateDto::Surname}});
};
template <>
struct Record<CompanyListItemDto> {
    static constexpr std::string_view kName = "CompanyListItemDto";
    static constexpr auto kFields =
        std::tuple{Field{"Id", &CompanyListItemDto::Id}, Field{"Name", &CompanyListItemDto::Name}};
};
template <>
struct Record<CertificateGroupDto> {
    static constexpr std::string_view kName = "CertificateGroupDto";
    static constexpr auto kFields =
        std::tuple{Field{"Id", &CertificateGroupDto::Id}, Field{"Name", &CertificateGroupDto::Name},
                   Field{"CompanyId", &CertificateGroupDto::CompanyId}};
};
template <>
struct Record<MessageResponse> {
    static constexpr std::string_view kName = "MessageResponse";
    static constexpr auto kFields = std::tuple{Field{"Message", &MessageResponse::Message}};
};
template <>
struct Record<ExternalProviderConfigurationResponse> {
    static constexpr std::string_view kName = "ExternalProviderConfigurationResponse";
    static constexpr auto kFields =
        std::tuple{Field{"Authority", &ExternalProviderConfigurationResponse::Authority},
                   Field{"ClientId", &ExternalProviderConfigurationResponse::ClientId},
                   Field{"Scope", &ExternalProviderConfigurationResponse::Scope}};
};
template <>
struct Record<OpenIdConfigurationDocument> {
    static constexpr std::string_view kName = "OpenIdConfigurationDocument";
    // The snake_case names of the provider's discovery document. Every other member of that
    // document matches no field and is skipped.
    static constexpr auto kFields = std::tuple{
        Field{"authorization_endpoint", &OpenIdConfigurationDocument::AuthorizationEndpoint},
        Field{"token_endpoint", &OpenIdConfigurationDocument::TokenEndpoint}};
};
template <>
struct Record<OidcTokenDocument> {
    static constexpr std::string_view kName = "OidcTokenDocument";
    // Only id_token is taken from the provider's token answer; its other members are skipped.
    static constexpr auto kFields = std::tuple{Field{"id_token", &OidcTokenDocument::IdToken}};
};

// True only for types with a Record specialization; it selects the object overloads of ReadValue
// and WriteValue.
template <class T>
concept IsRecord = requires {
    Record<T>::kFields;
};

// A record holds a secret when one of its members is secret text; such records are read in
// place and written through wiping buffers only.
template <class M>
inline constexpr bool kIsSecretMember =
    std::is_same_v<M, SecretString> || std::is_same_v<M, std::optional<SecretString>>;

// Evaluated at compile time by folding || over every field's MemberType, so one SecretString or
// optional<SecretString> member is enough. Types without a Record specialization, lists included,
// give false.
template <class T>
constexpr bool HoldsSecret() {
    if constexpr (IsRecord<T>) {
        return std::apply(
            [](const auto&... field) {
                return (kIsSecretMember<typename std::remove_cvref_t<decltype(field)>::MemberType> ||
                        ...);
            },
            Record<T>::kFields);
    } else {
        return false;
    }
}

// ---- value forms, read through either document's value interface

template <class Value>
void ReadValue(const Value& json, std::string& out, std::string_view path) {
    // When ReadJsonText yields no text, the member becomes an empty string rather than failing.
    out = ReadJsonText(json, path).value_or(std::string_view());
}

template <class Value>
void ReadValue(const Value& json, std::optional<std::string>& out, std::string_view path) {
    const auto text = ReadJsonText(json, path);
    // Here no text gives nullopt, which keeps an absent value distinct from an empty string.
    out = text ? std::optional<std::string>(*text) : std::nullopt;
}

template <class Value>
void ReadValue(const Value& json, SecretString& out, std::string_view path) {
    out = ReadJsonText(json, path).value_or(std::string_view());
}

template <class Value>
void ReadValue(const Value& json, std::optional<SecretString>& out, std::string_view path) {
    const auto text = ReadJsonText(json, path);
    if (text) {
        out = *text;
    } else {
        out.reset();
    }
}

template <class Value>
void ReadValue(const Value& json, Bytes& out, std::string_view path) {
    const auto text = ReadJsonText(json, path);
    if (!text) {
        // No text yields an empty buffer rather than an error.
        out.clear();
        return;
    }
    // A Base64 failure is rethrown as a conversion error naming the member's path, for example
    // "bytes (Base64)" at "$.Salt".
    try {
        out = crypto::Base64Decode(*text);
    } catch (const Error&) {
        ThrowJsonConversionError("bytes (Base64)", path);
    }
}

template <class Value>
void ReadValue(const Value& json, DateTimeOffset& out, std::string_view path) {
    // Unlike the text forms, a date-time is never optional: null, a number or unparseable text all
    // throw, and out keeps its earlier value.
    if (!json.IsString()) ThrowJsonConversionError("a date-time", path);
    const auto parsed = DateTimeOffset::ParseIso8601(json.String());
    if (!parsed) ThrowJsonConversionError("a date-time", path);
    out = *parsed;
}

template <class Value, IsRecord T>
void ReadValue(const Value& json, T& out, std::string_view path);

// Lists of text or of records. A null element of a list of records is left out: there is no
// record to hand to the caller.
template <class Value, class E>
void ReadValue(const Value& json, std::vector<E>& out, std::string_view path) {
    // Cleared first so the result never keeps earlier elements. A JSON null then yields an empty
    // list rather than an error.
    out.clear();
    if (json.IsNull()) return;
    if (!json.IsArray()) ThrowJsonConversionError("a list", path);
    out.reserve(json.Size());
    std::size_t index = 0;
    json.ForEachElement([&](const Value& element) {
        // index counts every element, skipped ones included, so paths keep the JSON positions. In
        // [null,{...}] the record is read at "$[1]".
        const std::string elementPath = std::string(path) + "[" + std::to_string(index++) + "]";
        if constexpr (IsRecord<E>) {
            // Returning from the lambda skips only this element; the loop goes on with the next
            // one.
            if (element.IsNull()) return;
        }
        // Value-initialised, so members the JSON omits keep their defaults.
        E value{};
        ReadValue(element, value, elementPath);
        out.push_back(std::move(value));
    });
}

// The nesting of a record is bounded by the depth limit of the document it is read from.
template <class Value, IsRecord T>
void ReadValue(const Value& json, T& out, std::string_view path) {
    // A value that is not an object throws with the record's name, for example "UserKeys" at "$".
    if (!json.IsObject()) ThrowJsonConversionError(Record<T>::kName, path);
    json.ForEachMember([&](std::string_view key, const Value& value) {
        // For each key, || stops at the first field whose name matches, so a key fills at most one
        // member. A key that appears twice is read twice, and the later read overwrites the
        // earlier one. Members the JSON lacks stay as value-initialised.
        std::apply(
            [&](const auto&... field) {
                // First member whose name matches; unknown members match none and are skipped.
                (void)((JsonNameMatches(key, field.name)
                            ? (ReadValue(value, out.*(field.member),
                                         std::string(path) + "." + std::string(field.name)),
                               true)
                            : false) ||
                       ...);
            },
            Record<T>::kFields);
    });
}

template <class T, class Value>
std::optional<T> ReadRoot(const Value& root) {
    // A JSON null at the root gives nullopt for every type except DateTimeOffset, which throws
    // here just as ReadValue does for a null date-time anywhere else.
    if (root.IsNull()) {
        if constexpr (std::is_same_v<T, DateTimeOffset>) ThrowJsonConversionError("a date-time", "$");
        return std::nullopt;
    }
    // "$" is the prefix of every error path built below.
    T value{};
    ReadValue(root, value, "$");
    return value;
}

// ---- writing (the agent writes requests, which carry credentials: always wiping buffers)

void WriteValue(SecretJsonWriter& out, const std::string& value) {
    out.String(value);
}
void WriteValue(SecretJsonWriter& out, const SecretString& value) {
    out.String(value.view());
}
template <class Text>
void WriteValue(SecretJsonWriter& out, const std::optional<Text>& value) {
    // An empty optional becomes JSON null, so its key is still written.
    if (value) {
        WriteValue(out, *value);
    } else {
        out.Null();
    }
}
void WriteValue(SecretJsonWriter& out, const Bytes& value) {
    // Standard Base64 text, the form ReadValue decodes.
    out.String(crypto::Base64Encode(value));
}
void WriteValue(SecretJsonWriter& out, const DateTimeOffset& value) {
    // ISO 8601 text, the form ParseIso8601 reads back.
    out.String(value.ToIso8601());
}
template <IsRecord T>
void WriteValue(SecretJsonWriter& out, const T& value);
template <class E>
void WriteValue(SecretJsonWriter& out, const std::vector<E>& values) {
    out.StartArray();
    for (const auto& value : values) WriteValue(out, value);
    out.EndArray();
}
template <IsRecord T>
void WriteValue(SecretJsonWriter& out, const T& value) {
    // Every field of kFields is written in tuple order, none left out. The comma fold emits each
    // key before its value.
    out.StartObject();
    std::apply(
        [&](const auto&... field) {
            ((out.Key(field.name), WriteValue(out, value.*(field.member))), ...);
        },
        Record<T>::kFields);
    out.EndObject();
}

}  // namespace

template <ApiJsonType T>
std::optional<T> ZentrikaApiSessionJsonContext::Parse(std::string_view text,
                                                      const JsonLimits& limits) {
    // Chosen at compile time: records with a secret member go through SecretJsonDocument, and all
    // other types go through ParsePlainJson wrapped in PlainJsonValue. Both are bound by the same
    // limits.
    if constexpr (HoldsSecret<T>()) {
        const SecretJsonDocument document(text, limits);
        return ReadRoot<T>(document.Root());
    } else {
        const PlainJson document = ParsePlainJson(text, limits);
        return ReadRoot<T>(PlainJsonValue(document));
    }
}

template <ApiJsonType T>
SecretString ZentrikaApiSessionJsonContext::Write(const T& value) {
    // A fresh writer per call; WriteValue recurses through nested records and lists before the
    // text is taken.
    SecretJsonWriter writer;
    WriteValue(writer, value);
    return writer.Text();
}

// Parse and Write are defined only in this file, so callers can use only the types listed here. A
// new record needs both a Record specialization above and a line here.
#define ZENTRIKA_INSTANTIATE(T)                                                          \
    template std::optional<T> ZentrikaApiSessionJsonContext::Parse<T>(std::string_view, \
                                                                      const JsonLimits&); \
    template SecretString ZentrikaApiSessionJsonContext::Write<T>(const T&)
ZENTRIKA_INSTANTIATE(PasswordTokenRequest);
ZENTRIKA_INSTANTIATE(RefreshTokenRequest);
ZENTRIKA_INSTANTIATE(ExternalTokenExchangeRequest);
ZENTRIKA_INSTANTIATE(AuthTokenResponse);
ZENTRIKA_INSTANTIATE(UserInfoResponse);
ZENTRIKA_INSTANTIATE(UserKeys);
ZENTRIKA_INSTANTIATE(CompanyKeysDto);
ZENTRIKA_INSTANTIATE(CertificateKeyDto);
ZENTRIKA_INSTANTIATE(CompanyCertificateDto);
ZENTRIKA_INSTANTIATE(CompanyUserCertificateDto);
ZENTRIKA_INSTANTIATE(CompanyListItemDto);
ZENTRIKA_INSTANTIATE(CertificateGroupDto);
ZENTRIKA_INSTANTIATE(MessageResponse);
ZENTRIKA_INSTANTIATE(ExternalProviderConfigurationResponse);
ZENTRIKA_INSTANTIATE(OpenIdConfigurationDocument);
ZENTRIKA_INSTANTIATE(OidcTokenDocument);
// Root lists of records: a null element is dropped, as in any nested list of records.
ZENTRIKA_INSTANTIATE(std::vector<CompanyListItemDto>);
ZENTRIKA_INSTANTIATE(std::vector<CertificateGroupDto>);
ZENTRIKA_INSTANTIATE(std::vector<CompanyCertificateDto>);
ZENTRIKA_INSTANTIATE(std::vector<CompanyUserCertificateDto>);
ZENTRIKA_INSTANTIATE(std::string);
ZENTRIKA_INSTANTIATE(Bytes);
ZENTRIKA_INSTANTIATE(DateTimeOffset);
ZENTRIKA_INSTANTIATE(std::vector<std::string>);
#undef ZENTRIKA_INSTANTIATE

}  // namespace zentrika::agent
