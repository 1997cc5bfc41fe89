// The per-attempt values of the browser sign-in: Base64 URL encoding, code verifier and
// challenge, and the random texts used as state and nonce.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/api/OidcPkce.h"

namespace zentrika::agent::test {
namespace {

// Checks Base64UrlEncode against fixed byte cases, then the shape of the per-attempt values:
// verifier, challenge and random GUID text, and that 20 draws of each random value all differ.
TEST(Base64UrlEncodeTest, DropsPaddingAndUsesTheUrlAlphabet) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x66}, "Zg"},         // "Zg==" without padding
        {{0x66, 0x6F}, "Zm8"},  // "Zm8="
        {{0x66, 0x6F, 0x6F}, "Zm9v"},
        {{0xFB, 0xFF}, "-_8"},  // "+/8=": both replaced characters
        {{0xFB, 0xEF, 0xBE}, "----"},
        {{0xFF, 0xFF, 0xFF}, "____"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64UrlEncode(c.bytes), c.expected);
    }
}

TEST(CodeVerifierTest, IsFresh43CharacterUrlText) {
    const std::regex urlAlphabet("^[A-Za-z0-9_-]{43}$");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string verifier(CreateCodeVerifier().view());
        EXPECT_TRUE(std::regex_match(verifier, urlAlphabet)) << verifier;
        seen.insert(verifier);
    }
    // Each of the 20 draws must differ from all the others.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(CodeChallengeTest, MatchesThePublishedS256Example) {
    // RFC 7636, appendix B.
    EXPECT_EQ(CreateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const SecretString verifier = CreateCodeVerifier();
    // The challenge depends only on the verifier.
    EXPECT_EQ(CreateCodeChallenge(verifier), CreateCodeChallenge(verifier));
    // A 32-byte digest needs 43 characters without padding: 256 bits at 6 bits per character,
    // rounded up.
    EXPECT_EQ(CreateCodeChallenge(verifier).size(), 43u);
}

TEST(RandomGuidTextTest, IsAVersion4GuidInCompactLowerCaseForm) {
    // 32 lowercase hex digits, with the version digit 4 at position 13 and the variant digit 8, 9,
    // a or b at position 17.
    const std::regex guid("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string text = CreateRandomGuidText();
        EXPECT_TRUE(std::regex_match(text, guid)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace zentrika::agent::test
