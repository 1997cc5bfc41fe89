// Member rules of the API client's JSON configuration, the date-time form, value escaping and
// blank checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/api/TextChecks.h"
#include "platform/UriEscape.h"
#include "agent/api/ZentrikaApiSessionJsonContext.h"
#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

using Context = ZentrikaApiSessionJsonContext;
using namespace std::chrono;

// Types outside the configuration are refused when compiling.
static_assert(ApiJsonType<AuthTokenResponse>);
static_assert(ApiJsonType<std::vector<CompanyCertificateDto>>);
static_assert(!ApiJsonType<TokenResponse>);
static_assert(!ApiJsonType<CertificateWithPublicDto>);
static_assert(!ApiJsonType<int>);
// Accepting a type does not mean accepting a vector of it: UserKeys parses on its own below, yet a
// vector of UserKeys is refused.
static_assert(!ApiJsonType<std::vector<UserKeys>>);

// When Parse gives no value, this records a failure but still returns a default T, so the test
// goes on with default members.
template <class T>
T ParseOk(std::string_view json) {
    auto value = Context::Parse<T>(json);
    EXPECT_TRUE(value.has_value()) << json;
    return value ? *value : T{};
}

// Passes only when Parse throws an Error of kind Json; any other exception propagates and fails
// the test.
template <class T>
void ExpectJsonError(std::string_view json) {
    try {
        (void)Context::Parse<T>(json);
        ADD_FAILURE() << "parsed without error: " << json;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Json) << json << " → " << e.message();
    }
}

// The same three members in lower, upper and camel case must fill the same fields.
TEST(JsonContextRead, MemberNamesMatchWhateverTheirLetterCase) {
    for (const char* json : {
             R"({"accesstoken":"tok","expiresatutc":"2030-01-02T03:04:05Z","username":"ana"})",
             R"({"ACCESSTOKEN":"tok","EXPIRESATUTC":"2030-01-02T03:04:05Z","USERNAME":"ana"})",
             R"({"accessToken":"tok","expiresAtUtc":"2030-01-02T03:04:05Z","userName":"ana"})",
         }) {
        SCOPED_TRACE(json);
        const auto token = ParseOk<AuthTokenResponse>(json);
        EXPECT_EQ(token.AccessToken, "tok");
        EXPECT_EQ(token.UserName, "ana");
        EXPECT_EQ(token.ExpiresAtUtc.UtcInstant(),
                  sys_days{year{2030} / January / 2} + hours{3} + minutes{4} + seconds{5});
        // Members that are not there keep their defaults.
        EXPECT_EQ(token.TokenType, "Bearer");
        EXPECT_EQ(token.RefreshToken, "");
        EXPECT_EQ(token.Email, "");
    }
}

// The unknown Extra object holds its own Id. Skipping it whole keeps c1 in Id, and the nested list
// and null are skipped with it.
TEST(JsonContextRead, UnknownMembersAreSkippedAtAnyDepth) {
    const auto item = ParseOk<CompanyListItemDto>(
        R"({"Extra":{"Id":"inner","list":[1,{"a":null}]},"Id":"c1","Name":"Acme","More":true})");
    EXPECT_EQ(item.Id, "c1");
    EXPECT_EQ(item.Name, "Acme");
}

// A null Message stays absent, while an empty or missing one reads as empty text. Scope falls back
// to openid profile email only when the member is missing; an explicit empty scope stays empty.
TEST(JsonContextRead, NullAbsentAndEmptyStayApartWhereTheyMatter) {
    EXPECT_FALSE(ParseOk<MessageResponse>(R"({"Message":null})").Message.has_value());
    EXPECT_EQ(ParseOk<MessageResponse>(R"({"message":""})").Message,
              std::optional<std::string>(""));
    EXPECT_EQ(ParseOk<MessageResponse>(R"({})").Message, std::optional<std::string>(""));

    EXPECT_EQ(ParseOk<ExternalProviderConfigurationResponse>(R"({"Authority":"a"})").Scope,
              "openid profile email");
    EXPECT_EQ(ParseOk<ExternalProviderConfigurationResponse>(R"({"scope":""})").Scope, "");

    // A null list or null bytes read as nothing; a null text where absence means nothing
    // special reads as the empty text (TokenType loses its default).
    const auto info = ParseOk<UserInfoResponse>(R"({"Roles":null,"Name":null})");
    EXPECT_TRUE(info.Roles.empty());
    EXPECT_EQ(info.Name, "");
    EXPECT_EQ(ParseOk<AuthTokenResponse>(R"({"TokenType":null})").TokenType, "");
    EXPECT_TRUE(ParseOk<UserKeys>(R"({"Salt":null})").Salt.empty());
}

// The literal null, even with white space around it, gives no value rather than an error, for
// records and lists alike.
TEST(JsonContextRead, LiteralNullIsNoRecord) {
    EXPECT_FALSE(Context::Parse<AuthTokenResponse>("null").has_value());
    EXPECT_FALSE(Context::Parse<std::vector<CompanyListItemDto>>(" null ").has_value());
    EXPECT_FALSE(Context::Parse<OidcTokenDocument>("null").has_value());
}

// Each input fails for one reason: a number or boolean where text belongs, an array for a record,
// an object or numbers for a list of text, bad or non-existent dates, a date as a number, a record
// for a list, blank input, an unterminated object or single quotes.
TEST(JsonContextRead, WrongKindsAndBrokenTextAreJsonErrors) {
    ExpectJsonError<CompanyListItemDto>(R"({"Id":42,"Name":"Acme"})");
    ExpectJsonError<CompanyListItemDto>(R"({"Id":true})");
    ExpectJsonError<CompanyListItemDto>(R"(["Id"])");
    ExpectJsonError<UserInfoResponse>(R"({"Roles":{"a":"b"}})");
    ExpectJsonError<UserInfoResponse>(R"({"Roles":[1]})");
    // Unlike text members, a date member does not accept null.
    ExpectJsonError<AuthTokenResponse>(R"({"ExpiresAtUtc":null})");
    ExpectJsonError<AuthTokenResponse>(R"({"ExpiresAtUtc":"tomorrow"})");
    ExpectJsonError<AuthTokenResponse>(R"({"ExpiresAtUtc":"2025-02-30T10:00:00Z"})");
    ExpectJsonError<AuthTokenResponse>(R"({"ExpiresAtUtc":1700000000})");
    ExpectJsonError<std::vector<CompanyListItemDto>>(R"({"Id":"c1"})");
    ExpectJsonError<AuthTokenResponse>("");
    ExpectJsonError<AuthTokenResponse>("   ");
    ExpectJsonError<AuthTokenResponse>(R"({"AccessToken":"tok")");
    ExpectJsonError<AuthTokenResponse>("{'AccessToken':'tok'}");
}

// AAEC/w== decodes to 00 01 02 FF. The refused forms are missing or short padding, a character
// outside the alphabet, padding in the middle, the URL-safe alphabet, a space, too much padding
// and a JSON-escaped newline.
TEST(JsonContextRead, BytesArePaddedStandardBase64) {
    EXPECT_EQ(ParseOk<UserKeys>(R"({"Salt":"AAEC/w=="})").Salt, (Bytes{0x00, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(ParseOk<UserKeys>(R"({"Iv":"+/+/"})").Iv, (Bytes{0xFB, 0xFF, 0xBF}));
    EXPECT_TRUE(ParseOk<UserKeys>(R"({"Salt":""})").Salt.empty());
    for (const char* bad :
         {"AAEC/w", "AAEC/w=", "AAE*", "AA==AA==", "-_-_", "AAEC /w==", "A===", "AAEC\\n/w=="}) {
        SCOPED_TRACE(bad);
        ExpectJsonError<UserKeys>(std::string(R"({"Salt":")") + bad + R"("})");
    }
    // Certificate key members are text that holds Base64: kept as received, even if broken.
    EXPECT_EQ(ParseOk<CertificateKeyDto>(R"({"Iv":"not base64"})").Iv, "not base64");
}

// UserKeys reads IV and CompanyKeysDto reads Iv because names match regardless of case. On
// writing, each type uses its own field's spelling.
TEST(JsonContextRead, EitherSpellingOfTheInitialisationVectorIsAccepted) {
    EXPECT_EQ(ParseOk<UserKeys>(R"({"IV":"AQ=="})").Iv, Bytes{1});
    EXPECT_EQ(ParseOk<CompanyKeysDto>(R"({"Iv":"AQ=="})").IV, Bytes{1});
    // Each keeps its own spelling on writing.
    UserKeys user;
    user.Iv = {1};
    EXPECT_NE(Context::Write(user).view().find(R"("Iv":"AQ==")"), std::string::npos);
    CompanyKeysDto company;
    company.IV = {1};
    EXPECT_NE(Context::Write(company).view().find(R"("IV":"AQ==")"), std::string::npos);
}

// Matching ignores letter case but not underscores. AUTHORIZATION_ENDPOINT matches, while
// authorizationendpoint and AuthorizationEndpoint are unknown members and leave the field empty.
TEST(JsonContextRead, IdentityProviderDocumentsUseTheirSnakeCaseNames) {
    const auto discovery = ParseOk<OpenIdConfigurationDocument>(
        R"({"issuer":"x","AUTHORIZATION_ENDPOINT":"https://idp/auth","token_endpoint":"https://idp/token"})");
    EXPECT_EQ(discovery.AuthorizationEndpoint, "https://idp/auth");
    EXPECT_EQ(discovery.TokenEndpoint, "https://idp/token");
    EXPECT_EQ(ParseOk<OpenIdConfigurationDocument>(R"({"authorizationendpoint":"x"})")
                  .AuthorizationEndpoint,
              "");
    EXPECT_EQ(ParseOk<OpenIdConfigurationDocument>(R"({"AuthorizationEndpoint":"x"})")
                  .AuthorizationEndpoint,
              "");
    EXPECT_EQ(ParseOk<OidcTokenDocument>(R"({"ID_TOKEN":"eyJ","access_token":"a"})").IdToken,
              "eyJ");
}

// Members of the base type (Id, CompanyId) and of the derived type are both filled, from
// lower-case names too.
TEST(JsonContextRead, CertificateListsFillBaseAndOwnMembers) {
    const auto list = ParseOk<std::vector<CompanyUserCertificateDto>>(R"([
        {"id":"c1","companyId":"co","thumbprint":"AB","expirationDate":"2026-05-01T00:00:00+02:00",
         "alias":"firma","commonName":"Ana","companyUserId":"cu","userId":"u","userName":"ana",
         "name":"Ana","surname":"García"},
        null,
        {"Id":"c2"}])");
    ASSERT_EQ(list.size(), 2u);  // a null element is left out
    EXPECT_EQ(list[0].Id, "c1");
    EXPECT_EQ(list[0].CompanyId, "co");
    EXPECT_EQ(list[0].Alias, "firma");
    EXPECT_EQ(list[0].CompanyUserId, "cu");
    EXPECT_EQ(list[0].Surname, "García");
    EXPECT_EQ(list[0].ExpirationDate.Offset(), hours{2});
    EXPECT_EQ(list[1].Id, "c2");
    // A missing date keeps the default DateTimeOffset.
    EXPECT_EQ(list[1].ExpirationDate, DateTimeOffset());

    const auto groups = ParseOk<std::vector<CertificateGroupDto>>(
        R"([{"Id":"g","Name":"Firma","CompanyId":"co"}])");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].CompanyId, "co");
}

// Output has no spaces, follows the member order of the type and writes an absent optional as
// null. A quote and a backslash are escaped, while ñ stays as raw UTF-8.
TEST(JsonContextWrite, RequestsAreCompactInMemberOrderWithNullForAbsent) {
    PasswordTokenRequest login;
    login.UserNameOrEmail = "ana@example.com";
    login.Password = std::nullopt;
    EXPECT_EQ(Context::Write(login), R"({"UserNameOrEmail":"ana@example.com","Password":null})");

    PasswordTokenRequest quoted;
    quoted.UserNameOrEmail = "zz";
    quoted.Password = "a\"b\\ñ";
    EXPECT_EQ(Context::Write(quoted), R"({"UserNameOrEmail":"zz","Password":"a\"b\\ñ"})");

    RefreshTokenRequest refresh;
    refresh.RefreshToken = "r1";
    EXPECT_EQ(Context::Write(refresh), R"({"RefreshToken":"r1"})");

    ExternalTokenExchangeRequest exchange;
    exchange.CompanyId = "co";
    exchange.IdToken = "id";
    EXPECT_EQ(Context::Write(exchange), R"({"CompanyId":"co","IdToken":"id"})");
}

// Seven fraction digits and a -03:30 offset survive the round trip. The offset is compared
// separately because equality compares instants only.
TEST(JsonContextWrite, ResponsesRoundTrip) {
    CompanyCertificateDto certificate;
    certificate.Id = "c1";
    certificate.CertificateGroupName = "Firma";
    certificate.ExpirationDate = *DateTimeOffset::ParseIso8601("2026-05-01T10:00:00.1234567-03:30");
    const SecretString json = Context::Write(certificate);
    const auto back = ParseOk<CompanyCertificateDto>(json);
    EXPECT_EQ(back.Id, "c1");
    EXPECT_EQ(back.CertificateGroupName, "Firma");
    EXPECT_EQ(back.ExpirationDate, certificate.ExpirationDate) << json.view();
    EXPECT_EQ(back.ExpirationDate.Offset(), certificate.ExpirationDate.Offset()) << json.view();
}

struct DateCase {
    const char* text;
    const char* instantUtc;  // as written back at offset zero; nullptr: refused
    int offsetMinutes;
};

TEST(DateTimeOffsetTest, ParsesIsoFormsKeepingTheOffset) {
    const DateCase cases[] = {
        {"2025-03-01T10:15:00+00:00", "2025-03-01T10:15:00+00:00", 0},
        {"2025-03-01T10:15:00Z", "2025-03-01T10:15:00+00:00", 0},
        {"2025-03-01T12:15:00+02:00", "2025-03-01T10:15:00+00:00", 120},
        {"2025-03-01T00:15:00-10:00", "2025-03-01T10:15:00+00:00", -600},
        {"2025-03-01T10:15:00.5Z", "2025-03-01T10:15:00.5+00:00", 0},
        {"2025-03-01T10:15:00.123456789Z", "2025-03-01T10:15:00.1234567+00:00", 0},
        {"2025-03-01T10:15Z", "2025-03-01T10:15:00+00:00", 0},
        {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00", 0},
        {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999+00:00", 0},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00", 0},
        {"2025-02-29T00:00:00Z", nullptr, 0},
        {"2025-03-01T24:00:00Z", nullptr, 0},
        {"2025-03-01T10:15:00+15:00", nullptr, 0},
        {"2025-03-01 10:15:00Z", nullptr, 0},
        {"2025-3-1T10:15:00Z", nullptr, 0},
        {"2025-03-01T10:15:00Zjunk", nullptr, 0},
        {"0001-01-01T00:00:00+01:00", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DateTimeOffset::ParseIso8601(c.text);
        if (c.instantUtc == nullptr) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->Offset(), minutes{c.offsetMinutes});
        // Rebuilding from the instant alone drops the offset, so every expected text ends in
        // +00:00.
        EXPECT_EQ(DateTimeOffset(parsed->UtcInstant()).ToIso8601(), c.instantUtc);
    }
}

// 11:15:00.0000001 at +01:00 is 10:15:00.0000001 UTC, one seventh-digit unit after utc, so it
// compares greater.
TEST(DateTimeOffsetTest, ComparesInstantsNotOffsets) {
    const auto utc = *DateTimeOffset::ParseIso8601("2025-03-01T10:15:00Z");
    const auto plusTwo = *DateTimeOffset::ParseIso8601("2025-03-01T12:15:00+02:00");
    EXPECT_EQ(utc, plusTwo);
    EXPECT_NE(utc.Offset(), plusTwo.Offset());
    EXPECT_EQ(plusTwo.ToIso8601(), "2025-03-01T12:15:00+02:00");
    EXPECT_LT(utc, *DateTimeOffset::ParseIso8601("2025-03-01T11:15:00.0000001+01:00"));
    EXPECT_EQ(DateTimeOffset().ToIso8601(), "0001-01-01T00:00:00+00:00");
}

// Only letters, digits and - . _ ~ stay as they are. Every other UTF-8 byte becomes % and two
// upper-case hex digits, so ñ gives %C3%B1 and % itself gives %25.
TEST(UriEscapeTest, EscapesAllButUnreservedAsUtf8WithUpperCaseHex) {
    const std::pair<const char*, const char*> cases[] = {
        {"g 1/ñ", "g%201%2F%C3%B1"},      {"a/b", "a%2Fb"},   {"AZaz09-._~", "AZaz09-._~"},
        {"?&=+#%", "%3F%26%3D%2B%23%25"}, {"€", "%E2%82%AC"}, {"", ""},
    };
    for (const auto& [value, escaped] : cases) EXPECT_EQ(EscapeDataString(value), escaped);
}

// No-break and ideographic spaces count as white space, but a zero-width space does not. A lone
// \xC2 byte, which is not a complete UTF-8 character, is not blank either.
TEST(TextChecksTest, BlankMeansEmptyOrWhiteSpaceOnly) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank(" \t\r\n"));
    EXPECT_TRUE(IsBlank("\xC2\xA0\xE3\x80\x80"));  // no-break space, ideographic space
    EXPECT_TRUE(IsBlank(std::optional<std::string>{}));
    EXPECT_FALSE(IsBlank(" a "));
    EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));  // zero-width space is not white space
    EXPECT_FALSE(IsBlank("\xC2"));
}

// Four bytes encode to eight characters ending in two = signs, so foob gives Zm9vYg==. Decoding
// throws Error on missing padding or an inner space, and empty maps to empty both ways.
TEST(Base64Test, EncodesWithPaddingAndDecodesStrictly) {
    const Bytes data{'f', 'o', 'o', 'b'};
    EXPECT_EQ(crypto::Base64Encode(data), "Zm9vYg==");
    EXPECT_EQ(crypto::Base64Decode("Zm9vYg=="), data);
    EXPECT_EQ(crypto::Base64Encode({}), "");
    EXPECT_TRUE(crypto::Base64Decode("").empty());
    EXPECT_THROW(crypto::Base64Decode("Zm9vYg"), Error);
    EXPECT_THROW(crypto::Base64Decode("Zm9v Yg=="), Error);
}

}  // namespace
}  // namespace zentrika::agent
