/*
 * Checks the storage layer's white-space helpers and its text-file decoder against fixed inputs. A
 * parameterised suite passes each BlankCase row to both IsBlank and TrimWhiteSpace, so one table
 * states for every text whether it counts as blank and what trimming leaves of it. A plain test
 * then walks a table of raw byte sequences through DecodeTextFile and compares each result with
 * the expected UTF-8 text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/storage/TextEncoding.h"

namespace zentrika::agent {
namespace {

// One row of the white-space table: the input, the expected IsBlank answer and the expected
// TrimWhiteSpace result. Every row marked blank expects an empty trim.
struct BlankCase {
    std::string text;
    bool blank;
    std::string trimmed;
};

// Lets gtest show only the escaped input text when a row fails, rather than dumping the struct's
// bytes.
void PrintTo(const BlankCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class WhiteSpaceTest : public ::testing::TestWithParam<BlankCase> {};

TEST_P(WhiteSpaceTest, BlankCheckAndTrimAgree) {
    const BlankCase& c = GetParam();
    EXPECT_EQ(IsBlank(c.text), c.blank);
    EXPECT_EQ(TrimWhiteSpace(c.text), c.trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WhiteSpaceTest,
    ::testing::Values(BlankCase{"", true, ""}, BlankCase{"   ", true, ""},
                      BlankCase{"\t\r\n\v\f", true, ""},
                      // No-break space, ideographic space, line separator, NEL.
                      BlankCase{"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true, ""},
                      BlankCase{" a b ", false, "a b"},
                      BlankCase{"\xC2\xA0https://api.example/\xE3\x80\x80", false,
                                "https://api.example/"},
                      // Zero-width space is not white space.
                      BlankCase{"\xE2\x80\x8B", false, "\xE2\x80\x8B"},
                      // Non-ASCII letters at the ends survive the backwards scan.
                      BlankCase{"  \xC3\xB1"
                                "and\xC3\xBA  ",
                                false,
                                "\xC3\xB1"
                                "and\xC3\xBA"},
                      // A malformed byte is not white space and is kept.
                      BlankCase{" \xFF ", false, "\xFF"}),
    [](const ::testing::TestParamInfo<BlankCase>& info) {
        // Names each case by its index in the Values list, so the fourth row becomes "case3"; the
        // inputs themselves hold bytes that cannot appear in a test name.
        return "case" + std::to_string(info.index);
    });

// Each case is a file's raw bytes. A leading byte order mark chooses the decoding and is dropped,
// bytes without one are taken as UTF-8, and the unpaired unit in the lone-surrogate case yields
// the three-byte sequence of the expected text while decoding carries on with "a".
TEST(DecodeTextFileTest, HonoursByteOrderMarks) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain UTF-8", {'{', 0xC3, 0xA9, '}'}, "{\xC3\xA9}"},
        {"UTF-8 mark", {0xEF, 0xBB, 0xBF, '{', '}'}, "{}"},
        {"UTF-16 LE", {0xFF, 0xFE, '{', 0, 0xE9, 0, '}', 0}, "{\xC3\xA9}"},
        {"UTF-16 BE", {0xFE, 0xFF, 0, '{', 0xD8, 0x3D, 0xDE, 0x00}, "{\xF0\x9F\x98\x80"},
        {"UTF-16 lone surrogate",
         {0xFF, 0xFE, 0x00, 0xD8, 'a', 0},
         "\xEF\xBF\xBD"
         "a"},
        {"UTF-32 LE", {0xFF, 0xFE, 0, 0, 'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0}, "a\xF0\x9F\x98\x80"},
        {"UTF-32 BE", {0, 0, 0xFE, 0xFF, 0, 0, 0, 'z'}, "z"},
        {"empty", {}, ""},
    };
    for (const Case& c : cases) {
        // The case name is attached to a failure so the failing row can be identified, and
        // EXPECT_EQ lets the loop go on so every failing row is reported.
        EXPECT_EQ(DecodeTextFile(c.bytes), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zentrika::agent
