// PBKDF2-HMAC-SHA256: the published vectors, and byte equality with OpenSSL's derivation
// across the HMAC key boundaries (passwords shorter than, equal to and longer than one
// SHA-256 block are keyed differently), every salt length up to 64 and several output
// lengths (one, several and partial 32-byte blocks).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Deterministic bytes with zeros and high bits in them.
Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>((i * 151u + seed * 31u) % 256u);
    }
    return out;
}

struct PublishedVector {
    std::string password;
    std::string salt;
    unsigned iterations;
    std::size_t length;
    std::string hex;
};

TEST(Pbkdf2Test, PublishedVectors) {
    using namespace std::string_literals;
    const std::vector<PublishedVector> vectors = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1, 64,
         "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC"
         "49CA9CCCF179B645991664B39D77EF317C71B845B1E30BD509112041D3A19783"},
        {"Password", "NaCl", 80000, 64,
         "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56"
         "A1D425A1225833549ADB841B51C9B3176A272BDEBBA1D078478F62B397F33C8D"},
        // The widely published SHA-256 counterparts of the RFC 6070 cases.
        {"password", "salt", 1, 32,
         "120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B"},
        {"password", "salt", 2, 32,
         "AE4D0C95AF6B46D32D0ADFF928F06DD02A303F8EF3C251DFD6E2D85A95474C43"},
        {"password", "salt", 4096, 32,
         "C5E478D59288C841AA530DB6845C4C8D962893A001CE4E11A4963873AA98134A"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348C89DBCBD32B2F32D814B8116E84CF2B17347EBC1800181C4E2A1FB8DD53E1C635518C7DAC47E9"},
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "89B69D0516F829893C696226650A8687"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.password + " / " + v.salt + " / " + std::to_string(v.iterations));
        EXPECT_EQ(HexUpper(Pbkdf2HmacSha256(B(v.password), B(v.salt), v.iterations, v.length)),
                  v.hex);
        EXPECT_EQ(
            HexUpper(Pbkdf2HmacSha256OpenSsl(B(v.password), B(v.salt), v.iterations, v.length)),
            v.hex);
    }
}

void ExpectSameAsOpenSsl(const Bytes& password, const Bytes& salt, unsigned iterations,
                         std::size_t length) {
    SCOPED_TRACE("password " + std::to_string(password.size()) + " bytes, salt " +
                 std::to_string(salt.size()) + " bytes, " + std::to_string(iterations) +
                 " iterations, " + std::to_string(length) + " bytes out");
    const SecureBytes ours = Pbkdf2HmacSha256(password, salt, iterations, length);
    const SecureBytes reference = Pbkdf2HmacSha256OpenSsl(password, salt, iterations, length);
    ASSERT_EQ(ours.size(), length);
    EXPECT_EQ(HexUpper(ours), HexUpper(reference));
}

const std::size_t kPasswordLengths[] = {0, 1, 64, 65, 200};

TEST(Pbkdf2Test, EqualsOpenSslForEverySaltLengthWithFewIterations) {
    for (std::size_t passwordLength : kPasswordLengths) {
        const Bytes password = Pattern(passwordLength, 1);
        for (std::size_t saltLength = 0; saltLength <= 64; ++saltLength) {
            const Bytes salt = Pattern(saltLength, 7);
            for (unsigned iterations : {1u, 2u}) {
                // 32 is what the key hierarchy asks for; the others end inside, on and
                // beyond the second output block.
                for (std::size_t length : {32u, 1u, 33u, 64u, 100u}) {
                    ExpectSameAsOpenSsl(password, salt, iterations, length);
                }
            }
        }
    }
}

TEST(Pbkdf2Test, EqualsOpenSslWithTheProductionIterationCount) {
    for (std::size_t passwordLength : kPasswordLengths) {
        const Bytes password = Pattern(passwordLength, 3);
        for (std::size_t saltLength : {0u, 1u, 16u, 32u, 63u, 64u}) {
            ExpectSameAsOpenSsl(password, Pattern(saltLength, 9), 100000, 32);
        }
    }
}

TEST(Pbkdf2Test, ZeroIterationsIsAnArgumentErrorAndZeroLengthIsEmpty) {
    try {
        Pbkdf2HmacSha256(B("pw"), B("salt"), 0, 32);
        FAIL() << "zero iterations accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Argument);
    }
    EXPECT_TRUE(Pbkdf2HmacSha256(B("pw"), B("salt"), 1, 0).empty());
}

}  // namespace
}  // namespace zentrika::crypto
