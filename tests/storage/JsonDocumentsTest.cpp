// The two JSON readers of the agent (plain and in-place for secrets), the writer of secret JSON,
// and the JSON form of the credential file.

#include "agent/storage/JsonDocuments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/storage/ClientAppSettings.h"
#include "agent/storage/SecureCredentialStoreJsonContext.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

// Builds depth nested arrays. For example, Nested(2) is "[[]]", two levels deep with the root
// counted.
std::string Nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each reader of a local file, as its callers use it: a root object or null.
const std::vector<std::pair<std::string, std::function<void(std::string_view)>>>& Readers() {
    // A function-local static built on the first call. Both readers are fed identical text, so
    // every refusal is checked once for each reader.
    static const std::vector<std::pair<std::string, std::function<void(std::string_view)>>>
        readers = {
            {"credential file (in place)",
             [](std::string_view json) { (void)SecureCredentialStoreJsonContext::Parse(json); }},
            {"settings file (plain)",
             [](std::string_view json) { (void)ClientAppSettingsJsonContext::Parse(json); }},
        };
    return readers;
}

// Passes only when the action throws an Error of kind Json. Returning normally fails the test
// under the given label, and any other exception type propagates to GoogleTest.
void ExpectJsonError(const std::function<void()>& action, const std::string& what) {
    try {
        action();
        ADD_FAILURE() << what << ": accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Json) << what << ": " << e.message();
    }
}

// The cases cover text after the root, comments, loose numbers, bad escapes, control characters,
// malformed UTF-8, a UTF-8 mark and non-object roots. "too deep" is an object holding 64 nested
// arrays: 65 levels, one past the default limit.
TEST(JsonDocumentsTest, BothReadersRefuseEverythingThatIsNotStrictJsonForAnObject) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty text", ""},
        {"white space only", "  \n"},
        {"unterminated object", "{\"a\":1"},
        {"trailing comma", "{\"a\":1,}"},
        {"trailing comma in array", "{\"a\":[1,]}"},
        {"comment", "// settings\n{}"},
        {"block comment after", "{}/* c */"},
        {"single quotes", "{'a':1}"},
        {"missing colon", "{\"a\" 1}"},
        {"bare name", "{a:1}"},
        {"leading zero", "{\"a\":01}"},
        {"bare fraction point", "{\"a\":1.}"},
        {"lone minus", "{\"a\":-}"},
        {"plus sign", "{\"a\":+1}"},
        {"bad literal", "{\"a\":tru}"},
        {"capitalised literal", "{\"a\":True}"},
        {"bad escape", "{\"a\":\"\\x\"}"},
        {"short unicode escape", "{\"a\":\"\\u12\"}"},
        {"lone high surrogate", "{\"a\":\"\\ud800\"}"},
        {"lone low surrogate", "{\"a\":\"\\udc00\"}"},
        {"raw control character", std::string("{\"a\":\"\x01\"}")},
        {"raw newline in string", "{\"a\":\"x\ny\"}"},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
        {"UTF-8 mark", "\xEF\xBB\xBF{}"},
        {"NUL after the object", std::string("{}\0{", 3)},
        {"two roots", "{} {}"},
        {"array root", "[]"},
        {"number root", "1"},
        {"string root", "\"x\""},
        {"boolean root", "true"},
        {"too deep", "{\"a\":" + Nested(64) + "}"},
    };
    for (const auto& [readerName, read] : Readers()) {
        for (const auto& [name, json] : cases) {
            // Each pairing of reader and case is a separate check, labelled with both names.
            ExpectJsonError([&, &json = json] { read(json); }, readerName + ", " + name);
        }
    }
}

TEST(JsonDocumentsTest, DepthIsBoundedWithoutRecursion) {
    const JsonLimits limits;  // 64 levels, the root counting as one
    // Exactly maxDepth levels, 64 by default, must still be accepted by both readers.
    const std::string deepest = Nested(limits.maxDepth);
    EXPECT_NO_THROW(SecretJsonDocument(deepest, limits));
    EXPECT_NO_THROW(ParsePlainJson(deepest, limits));
    // An object root holding 63 nested arrays also makes 64 levels, the most the credential parser
    // accepts.
    EXPECT_NO_THROW(SecureCredentialStoreJsonContext::Parse("{\"a\":" + Nested(63) + "}"));

    // Far beyond any stack: refused as soon as the limit is passed, by both readers.
    const std::string hostile = Nested(200'000);
    ExpectJsonError([&] { SecretJsonDocument document(hostile, limits); }, "in place");
    ExpectJsonError([&] { (void)ParsePlainJson(hostile, limits); }, "plain");

    // The limit is a setting.
    const JsonLimits shallow{.maxDepth = 2};
    // With maxDepth 2, "[[1]]" is two levels and passes, while "[[[1]]]" is three and fails. The
    // object holding an object holding an array is three levels as well.
    EXPECT_NO_THROW(ParsePlainJson("[[1]]", shallow));
    ExpectJsonError([&] { (void)ParsePlainJson("[[[1]]]", shallow); }, "plain, shallow");
    ExpectJsonError([&] { SecretJsonDocument document("{\"a\":{\"b\":[]}}", shallow); },
                    "in place, shallow");
}

// The text ends inside a multi-byte UTF-8 sequence of an unterminated string: the in-place
// reader must refuse it without reading past its buffer (AddressSanitizer watches the reads).
TEST(JsonDocumentsTest, TextEndingInsideAMultiByteSequenceIsAJsonError) {
    // Each lead is a UTF-8 sequence cut short: a two-byte lead alone, a three-byte lead with one
    // continuation byte, and a four-byte lead both alone and with two continuations.
    for (const std::string lead : {"\xc3", "\xe2\x82", "\xf3", "\xf0\x9f\x98"}) {
        const std::string json = "{\"RefreshToken\":\"abc" + lead;
        ExpectJsonError([&] { SecretJsonDocument document(json); }, "truncated sequence");
    }
}

TEST(JsonDocumentsTest, ErrorMessagesOfTheInPlaceReaderNeverQuoteTheText) {
    // Each text puts the word "secret" inside a malformed document: a bad escape, an unterminated
    // object, a doubled comma and an unquoted value. The error message must not contain that word.
    for (const std::string json :
         {"{\"RefreshToken\":\"secret-token-value\\q\"}", "{\"RefreshToken\":\"secret-token-value\"",
          "{\"RefreshToken\":\"secret-token-value\",,}", "{\"RefreshToken\":secret-token-value}"}) {
        try {
            (void)SecureCredentialStoreJsonContext::Parse(json);
            ADD_FAILURE() << json << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
        }
    }
}

TEST(JsonDocumentsTest, NamesMatchOrdinallyWithoutRegardToCase) {
    // Matching ignores ASCII case but covers the whole name, so underscores, extra letters or an
    // empty name never match.
    EXPECT_TRUE(JsonNameMatches("refreshtoken", "RefreshToken"));
    EXPECT_TRUE(JsonNameMatches("REFRESHTOKEN", "RefreshToken"));
    EXPECT_TRUE(JsonNameMatches("refreshToken", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("refresh_token", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("RefreshTokens", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("r\xC3\xA9", "R\xC3\x89"));  // no case folding beyond ASCII
}

TEST(JsonDocumentsTest, TextFormDecodesEscapesAndTreatsNullAsAbsent) {
    // Escapes are decoded, including "\/" and a surrogate pair joined into one four-byte UTF-8
    // sequence. Raw UTF-8 passes through unchanged. An empty string is a present empty value, not
    // an absent one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("plain")", "plain"},
        {R"("q\"b\\s\/")", "q\"b\\s/"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"raw \xC3\xB1\"", "raw \xC3\xB1"},
        {R"("")", ""},
    };
    for (const auto& [token, expected] : cases) {
        const std::string json = "{\"m\":" + token + "}";
        const SecretJsonDocument secret(json);
        const PlainJson plain = ParsePlainJson(json);
        // The generic lambda accepts each reader's own value type. The object has one member, so
        // the lambda runs once per case.
        secret.Root().ForEachMember([&, &expected = expected](std::string_view, const auto& value) {
            EXPECT_EQ(ReadJsonText(value, "m"), std::optional<std::string_view>(expected)) << json;
        });
        PlainJsonValue(plain).ForEachMember(
            [&, &expected = expected](std::string_view, const auto& value) {
                EXPECT_EQ(ReadJsonText(value, "m"), std::optional<std::string_view>(expected))
                    << json;
            });
    }
    // Null reads as no value at all, unlike the empty string above.
    const SecretJsonDocument null("{\"m\":null}");
    null.Root().ForEachMember([](std::string_view, const auto& value) {
        EXPECT_FALSE(ReadJsonText(value, "m").has_value());
    });
}

TEST(JsonDocumentsTest, WrongKindsForTextAndBooleanAreJsonErrors) {
    struct Case {
        std::string value;
        bool textOk;
        bool booleanOk;
    };
    // Text accepts strings and null, while a boolean accepts only the literals true and false. So
    // the string "true" counts as text, not a boolean, and numbers, arrays and objects fail both.
    const std::vector<Case> cases = {
        {"\"x\"", true, false}, {"null", true, false},     {"true", false, true},
        {"false", false, true}, {"0", false, false},       {"[]", false, false},
        {"{}", false, false},   {"\"true\"", true, false},
    };
    for (const Case& c : cases) {
        const std::string json = "{\"m\":" + c.value + "}";
        // One check is run against both readers' values, so both readers must agree on which kinds
        // they refuse.
        auto check = [&](const auto& value) {
            if (c.textOk) {
                EXPECT_NO_THROW((void)ReadJsonText(value, "m")) << c.value;
            } else {
                ExpectJsonError([&] { (void)ReadJsonText(value, "m"); }, "text " + c.value);
            }
            if (c.booleanOk) {
                EXPECT_NO_THROW((void)ReadJsonBoolean(value, "m")) << c.value;
            } else {
                ExpectJsonError([&] { (void)ReadJsonBoolean(value, "m"); }, "boolean " + c.value);
            }
        };
        const SecretJsonDocument secret(json);
        secret.Root().ForEachMember([&](std::string_view, const auto& value) { check(value); });
        const PlainJson plain = ParsePlainJson(json);
        PlainJsonValue(plain).ForEachMember(
            [&](std::string_view, const auto& value) { check(value); });
    }
}

TEST(JsonDocumentsTest, WrittenStringsReadBackUnchanged) {
    // Explicit lengths keep the NUL bytes inside these literals. The cases cover characters that
    // need escaping, control characters, text outside the basic plane and U+2028.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote\" backslash\\ slash/",
        std::string("controls \x01\x1F\b\f\n\r\t", 17),
        "non-ASCII \xC3\xB1 \xF0\x9F\x98\x80 \xE2\x80\xA8",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& text : texts) {
        SecretJsonWriter writer;
        writer.StartObject();
        writer.Key("m");
        writer.String(text);
        writer.EndObject();
        // The writer's output is read back by the in-place reader, so escaping and unescaping must
        // exactly undo each other for these texts.
        const SecretString json = writer.Text();
        const SecretJsonDocument back(json);
        back.Root().ForEachMember([&](std::string_view, const auto& value) {
            EXPECT_EQ(ReadJsonText(value, "m"), std::optional<std::string_view>(text)) << json.view();
        });
    }
}

TEST(JsonDocumentsTest, WritingInvalidUtf8IsAFormatError) {
    SecretJsonWriter writer;
    writer.StartObject();
    writer.Key("m");
    try {
        // 0xFF never occurs in UTF-8, and the writer refuses it with kind Format, not Json.
        writer.String("bad \xFF");
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Format);
    }
}

TEST(SecureCredentialStoreJsonContextTest, WritesBothMembersInOrderCompactly) {
    SavedSession onlyToken;
    onlyToken.RefreshToken = "rt-1";
    // Both members are written, RefreshToken first, with no spaces. An untouched MasterPassword
    // comes out as an empty string.
    EXPECT_EQ(SecureCredentialStoreJsonContext::Write(onlyToken),
              R"({"RefreshToken":"rt-1","MasterPassword":""})");

    SavedSession absent;
    // A reset RefreshToken is written as null, and the quote inside the password is escaped.
    absent.RefreshToken.reset();
    absent.MasterPassword = "p\"w";
    EXPECT_EQ(SecureCredentialStoreJsonContext::Write(absent),
              R"({"RefreshToken":null,"MasterPassword":"p\"w"})");

    SavedSession invalid;
    invalid.MasterPassword = "bad \xFF";
    // Invalid UTF-8 in a member makes Write throw.
    EXPECT_THROW(SecureCredentialStoreJsonContext::Write(invalid), Error);
}

TEST(SecureCredentialStoreJsonContextTest, ParsesWithCaseInsensitiveNamesAndDefaults) {
    struct Case {
        std::string json;
        std::optional<std::string> refreshToken;
        std::optional<std::string> masterPassword;
    };
    // Missing members become empty strings, and an explicit null RefreshToken stays absent.
    // Unknown members with nested content are skipped, and a later name in another letter case
    // overrides an earlier one.
    const std::vector<Case> cases = {
        {R"({"RefreshToken":"a","MasterPassword":"b"})", "a", "b"},
        {R"({"refreshtoken":"a","MASTERPASSWORD":"b","Other":{"x":[1]}})", "a", "b"},
        {R"({"RefreshToken":null})", std::nullopt, ""},
        {R"({})", "", ""},
        {R"({"RefreshToken":"old","refreshToken":"new"})", "new", ""},
    };
    for (const Case& c : cases) {
        const auto session = SecureCredentialStoreJsonContext::Parse(c.json);
        ASSERT_TRUE(session.has_value()) << c.json;
        EXPECT_EQ(session->RefreshToken, c.refreshToken) << c.json;
        EXPECT_EQ(session->MasterPassword, c.masterPassword) << c.json;
    }
    // A literal null root yields no session, while a number where text belongs throws.
    EXPECT_FALSE(SecureCredentialStoreJsonContext::Parse("null").has_value());
    EXPECT_THROW(SecureCredentialStoreJsonContext::Parse(R"({"RefreshToken":1})"), Error);
}

}  // namespace
}  // namespace zentrika::agent
