/*
 * Exercises the JSON object reader and the credential-session serializer built on it.
 * ReadJsonObjectMembers takes a whole document, requires a root object or the literal null
 * (reported by a false result), and calls back once per root member with its name and a
 * JsonMemberValue. ReadJsonText and ReadJsonBoolean convert that value inside the callback.
 * AppendJsonString and JsonStringSize form the writing side, and a round-trip test ties them to
 * the reader. SecureCredentialStoreJsonContext::Write and Parse map a SavedSession to and from a
 * two-member object.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/storage/JsonObjectReader.h"
#include "agent/storage/SecureCredentialStoreJsonContext.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

using Members = std::vector<std::pair<std::string, JsonValueKind>>;

// Flattens a read into (name, kind) pairs so a whole document can be checked with one EXPECT_EQ.
// Nested members never reach the callback, so only root members appear. Reader errors propagate to
// the caller.
Members ReadMembers(std::string_view json, bool* isObject = nullptr) {
    Members members;
    const bool result =
        ReadJsonObjectMembers(json, [&](std::string_view name, const JsonMemberValue& value) {
            members.emplace_back(std::string(name), value.kind);
        });
    // The reader's result is passed out only when asked for: false for a literal null root, true
    // for an object.
    if (isObject != nullptr) *isObject = result;
    return members;
}

// Builds depth nested empty arrays, e.g. Nested(2) is "[[]]", to probe the nesting limit.
std::string Nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Covers every value kind. A repeated name ("s") is reported twice rather than merged, escapes in
// names are decoded before the callback, and white space around the root is allowed.
TEST(JsonObjectReaderTest, VisitsRootMembersInDocumentOrderWithTheirKinds) {
    const Members members = ReadMembers(
        " {\"s\":\"x\", \"n\":-1.5e+3, \"t\":true, \"f\":false, \"z\":null,"
        " \"a\":[1,{\"in\":[]}], \"o\":{\"k\":\"v\"}, \"s\":\"again\", \"\\u0041\\n\":0} \n");
    const Members expected = {
        {"s", JsonValueKind::String},  {"n", JsonValueKind::Number}, {"t", JsonValueKind::Boolean},
        {"f", JsonValueKind::Boolean}, {"z", JsonValueKind::Null},   {"a", JsonValueKind::Array},
        {"o", JsonValueKind::Object},  {"s", JsonValueKind::String}, {"A\n", JsonValueKind::Number},
    };
    EXPECT_EQ(members, expected);
}

TEST(JsonObjectReaderTest, LiteralNullIsNoRecordAndEmptyObjectIsOne) {
    // Starts true so the false below proves the reader wrote it.
    bool isObject = true;
    EXPECT_TRUE(ReadMembers(" null ", &isObject).empty());
    EXPECT_FALSE(isObject);
    EXPECT_TRUE(ReadMembers("{ }", &isObject).empty());
    EXPECT_TRUE(isObject);
}

TEST(JsonObjectReaderTest, RejectsEverythingThatIsNotStrictJsonForAnObject) {
    // Each case must throw an Error of kind Json. An accepted case is recorded by name and the
    // loop goes on, so one run reports every accepted case.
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
        {"two roots", "{} {}"},
        {"array root", "[]"},
        {"number root", "1"},
        {"string root", "\"x\""},
        {"boolean root", "true"},
        {"too deep", "{\"a\":" + Nested(64) + "}"},
    };
    for (const auto& [name, json] : cases) {
        try {
            ReadMembers(json);
            ADD_FAILURE() << name << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Json) << name;
        }
    }
}

// One root object plus 63 arrays makes 64 levels and is accepted. The "too deep" case above, with
// 64 arrays, makes 65 levels and is rejected.
TEST(JsonObjectReaderTest, AcceptsNestingUpToSixtyFourLevels) {
    EXPECT_EQ(ReadMembers("{\"a\":" + Nested(63) + "}").size(), 1u);
}

// The bad escape sits inside a value that looks like a secret; the error message must contain none
// of that text.
TEST(JsonObjectReaderTest, ErrorMessagesNeverQuoteTheText) {
    try {
        ReadMembers("{\"RefreshToken\":\"secret-token-value\\q\"}");
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
    }
}

// Matching ignores letter case only: underscores are not folded, lengths must be equal, and the
// empty name matches nothing.
TEST(JsonObjectReaderTest, NamesMatchOrdinallyWithoutRegardToCase) {
    EXPECT_TRUE(JsonNameMatches("refreshtoken", "RefreshToken"));
    EXPECT_TRUE(JsonNameMatches("REFRESHTOKEN", "RefreshToken"));
    EXPECT_TRUE(JsonNameMatches("refreshToken", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("refresh_token", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("RefreshTokens", "RefreshToken"));
    EXPECT_FALSE(JsonNameMatches("", "RefreshToken"));
}

// Starting from "previous" shows that ReadJsonText really overwrites the target in each case. An
// escaped surrogate pair becomes one four-byte UTF-8 sequence, raw UTF-8 passes through unchanged,
// and "" stays an engaged empty value.
TEST(JsonObjectReaderTest, TextFormDecodesEscapesAndTreatsNullAsAbsent) {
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
        std::optional<std::string> target = std::string("previous");
        ReadJsonObjectMembers("{\"m\":" + token + "}",
                              [&](std::string_view, const JsonMemberValue& value) {
                                  ReadJsonText(value, "m", target);
                              });
        ASSERT_TRUE(target.has_value()) << token;
        EXPECT_EQ(*target, expected) << token;
    }

    // A null member resets the target to absent instead of writing empty text.
    std::optional<std::string> target = std::string("previous");
    ReadJsonObjectMembers("{\"m\":null}", [&](std::string_view, const JsonMemberValue& value) {
        ReadJsonText(value, "m", target);
    });
    EXPECT_FALSE(target.has_value());
}

// ReadJsonText accepts a string or null, and ReadJsonBoolean accepts only true or false. The
// quoted "true" is text, not a boolean, and numbers, arrays and objects fail both.
TEST(JsonObjectReaderTest, WrongKindsForTextAndBooleanAreJsonErrors) {
    struct Case {
        std::string value;
        bool textOk;
        bool booleanOk;
    };
    const std::vector<Case> cases = {
        {"\"x\"", true, false}, {"null", true, false},     {"true", false, true},
        {"false", false, true}, {"0", false, false},       {"[]", false, false},
        {"{}", false, false},   {"\"true\"", true, false},
    };
    for (const Case& c : cases) {
        ReadJsonObjectMembers(
            "{\"m\":" + c.value + "}", [&](std::string_view, const JsonMemberValue& value) {
                std::optional<std::string> text;
                if (c.textOk) {
                    EXPECT_NO_THROW(ReadJsonText(value, "m", text)) << c.value;
                } else {
                    EXPECT_THROW(ReadJsonText(value, "m", text), Error) << c.value;
                }
                if (c.booleanOk) {
                    EXPECT_NO_THROW(ReadJsonBoolean(value, "m")) << c.value;
                } else {
                    EXPECT_THROW(ReadJsonBoolean(value, "m"), Error) << c.value;
                }
            });
    }
}

// Explicit lengths keep embedded NULs inside the std::string values, so they take part in the
// round trip.
TEST(JsonObjectReaderTest, WrittenStringsReadBackUnchanged) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote\" backslash\\ slash/",
        std::string("controls \x01\x1F\b\f\n\r\t", 17),
        "non-ASCII \xC3\xB1 \xF0\x9F\x98\x80 \xE2\x80\xA8",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& text : texts) {
        std::string json = "{\"m\":";
        const std::size_t before = json.size();
        AppendJsonString(text, json);
        // JsonStringSize must predict exactly how many bytes AppendJsonString adds.
        EXPECT_EQ(json.size() - before, JsonStringSize(text));
        json += "}";
        std::optional<std::string> back;
        ReadJsonObjectMembers(json, [&](std::string_view, const JsonMemberValue& value) {
            ReadJsonText(value, "m", back);
        });
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, text);
    }
}

// Invalid UTF-8 on the writing side is a Format error, not a Json one. The output must stay empty,
// so nothing partial is appended before the throw.
TEST(JsonObjectReaderTest, WritingInvalidUtf8IsAFormatError) {
    std::string out;
    try {
        AppendJsonString("bad \xFF", out);
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Format);
    }
    EXPECT_TRUE(out.empty());
}

// Write emits both members in fixed order with no white space. An empty MasterPassword is still
// written, and an absent RefreshToken becomes null. The default session's token is engaged, which
// is why the second case resets it.
TEST(SecureCredentialStoreJsonContextTest, WritesBothMembersInOrderCompactly) {
    SavedSession onlyToken;
    onlyToken.RefreshToken = "rt-1";
    EXPECT_EQ(SecureCredentialStoreJsonContext::Write(onlyToken),
              R"({"RefreshToken":"rt-1","MasterPassword":""})");

    SavedSession absent;
    absent.RefreshToken.reset();
    absent.MasterPassword = "p\"w";
    EXPECT_EQ(SecureCredentialStoreJsonContext::Write(absent),
              R"({"RefreshToken":null,"MasterPassword":"p\"w"})");
}

// Unknown members of any shape are skipped, and a later duplicate under a case-insensitive match
// overwrites an earlier one. A null token reads as absent and a missing member as empty text. A
// null root gives no session, while a member of the wrong kind throws.
TEST(SecureCredentialStoreJsonContextTest, ParsesWithCaseInsensitiveNamesAndDefaults) {
    struct Case {
        std::string json;
        std::optional<std::string> refreshToken;
        std::optional<std::string> masterPassword;
    };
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
    EXPECT_FALSE(SecureCredentialStoreJsonContext::Parse("null").has_value());
    EXPECT_THROW(SecureCredentialStoreJsonContext::Parse(R"({"RefreshToken":1})"), Error);
}

}  // namespace
}  // namespace zentrika::agent
