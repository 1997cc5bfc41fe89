#include "agent/api/ZentrikaApiSessionJsonContext.h"

#include <nlohmann/json.hpp>
#include <tuple>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::agent {

namespace {

// Ordered so that requests keep their member order, and so that a document's members are
// visited in the order they were written (the last of two spellings of one member wins).
using Json = nlohmann::ordered_json;

// One member of a record: its JSON name and where it lives.
template <class Class, class Member>
struct Field {
    std::string_view name;
    Member Class::*member;
};
template <class Class, class Member>
Field(std::string_view, Member Class::*) -> Field<Class, Member>;

template <class T>
struct Record;  // name and members of each record type

template <>
struct Record<PasswordTokenRequest> {
    static constexpr std::string_view kName = "PasswordTokenRequest";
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
    static constexpr auto kFields = std::tuple{
        Field{"authorization_endpoint", &OpenIdConfigurationDocument::AuthorizationEndpoint},
        Field{"token_endpoint", &OpenIdConfigurationDocument::TokenEndpoint}};
};
template <>
struct Record<OidcTokenDocument> {
    static constexpr std::string_view kName = "OidcTokenDocument";
    static constexpr auto kFields = std::tuple{Field{"id_token", &OidcTokenDocument::IdToken}};
};

template <class T>
concept IsRecord = requires {
    Record<T>::kFields;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

[[noreturn]] void Fail(std::string_view target, std::string_view path) {
    throw Error(ErrorKind::Json, "The JSON value could not be converted to " + std::string(target) +
                                     ". Path: " + std::string(path) + ".");
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Overwrites every string of a parsed document: bodies carry tokens and the document keeps
// its own copies of them.
void WipeStrings(Json& json) noexcept {
    if (json.is_string()) {
        WipeString(json.get_ref<std::string&>());
    } else if (json.is_structured()) {
        for (auto& item : json) WipeStrings(item);
    }
}

// ---- value forms

void ReadValue(const Json& json, std::string& out, std::string_view path) {
    if (json.is_null()) {
        out.clear();
    } else if (json.is_string()) {
        out = json.get_ref<const std::string&>();
    } else {
        Fail("text", path);
    }
}

void ReadValue(const Json& json, std::optional<std::string>& out, std::string_view path) {
    if (json.is_null()) {
        out.reset();
    } else if (json.is_string()) {
        out = json.get_ref<const std::string&>();
    } else {
        Fail("text", path);
    }
}

void ReadValue(const Json& json, Bytes& out, std::string_view path) {
    if (json.is_null()) {
        out.clear();
        return;
    }
    if (!json.is_string()) Fail("bytes", path);
    try {
        out = crypto::Base64Decode(json.get_ref<const std::string&>());
    } catch (const Error&) {
        Fail("bytes (Base64)", path);
    }
}

void ReadValue(const Json& json, DateTimeOffset& out, std::string_view path) {
    if (!json.is_string()) Fail("a date-time", path);
    auto parsed = DateTimeOffset::ParseIso8601(json.get_ref<const std::string&>());
    if (!parsed) Fail("a date-time", path);
    out = *parsed;
}

template <IsRecord T>
void ReadValue(const Json& json, T& out, std::string_view path);

// Lists of text or of records. A null element of a list of records is left out: there is no
// record to hand to the caller.
template <class E>
void ReadValue(const Json& json, std::vector<E>& out, std::string_view path) {
    out.clear();
    if (json.is_null()) return;
    if (!json.is_array()) Fail("a list", path);
    out.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
        const std::string elementPath = std::string(path) + "[" + std::to_string(index++) + "]";
        if constexpr (IsRecord<E>) {
            if (element.is_null()) continue;
        }
        E value{};
        ReadValue(element, value, elementPath);
        out.push_back(std::move(value));
    }
}

template <IsRecord T>
void ReadValue(const Json& json, T& out, std::string_view path) {
    if (!json.is_object()) Fail(Record<T>::kName, path);
    for (const auto& item : json.items()) {
        // Plain references: a lambda may not capture structured bindings in every compiler.
        const auto& key = item.key();
        const auto& value = item.value();
        std::apply(
            [&](const auto&... field) {
                // First member whose name matches; unknown members match none and are skipped.
                (void)((EqualsIgnoreCase(key, field.name)
                            ? (ReadValue(value, out.*(field.member),
                                         std::string(path) + "." + std::string(field.name)),
                               true)
                            : false) ||
                       ...);
            },
            Record<T>::kFields);
    }
}

Json WriteValue(const std::string& value) {
    return value;
}
Json WriteValue(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}
Json WriteValue(const Bytes& value) {
    return crypto::Base64Encode(value);
}
Json WriteValue(const DateTimeOffset& value) {
    return value.ToIso8601();
}
template <IsRecord T>
Json WriteValue(const T& value);
template <class E>
Json WriteValue(const std::vector<E>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(WriteValue(value));
    return array;
}
template <IsRecord T>
Json WriteValue(const T& value) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) {
            (object.emplace(std::string(field.name), WriteValue(value.*(field.member))), ...);
        },
        Record<T>::kFields);
    return object;
}

}  // namespace

template <ApiJsonType T>
std::optional<T> ZentrikaApiSessionJsonContext::Parse(std::string_view text) {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception& e) {
        throw Error(ErrorKind::Json, e.what());
    }
    struct Wiper {
        Json& json;
        ~Wiper() { WipeStrings(json); }
    } wiper{json};
    if (json.is_null()) {
        if constexpr (std::is_same_v<T, DateTimeOffset>) Fail("a date-time", "$");
        return std::nullopt;
    }
    T value{};
    ReadValue(json, value, "$");
    return value;
}

template <ApiJsonType T>
std::string ZentrikaApiSessionJsonContext::Write(const T& value) {
    Json json = WriteValue(value);
    struct Wiper {
        Json& json;
        ~Wiper() { WipeStrings(json); }
    } wiper{json};
    try {
        return json.dump();
    } catch (const Json::exception& e) {
        throw Error(ErrorKind::Json, e.what());
    }
}

#define ZENTRIKA_INSTANTIATE(T)                                                          \
    template std::optional<T> ZentrikaApiSessionJsonContext::Parse<T>(std::string_view); \
    template std::string ZentrikaApiSessionJsonContext::Write<T>(const T&)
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
