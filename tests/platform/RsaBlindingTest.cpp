// Private-key operations blinded with factors kept between operations: they must give exactly
// what OpenSSL's own operations give, for every padding, however often a pair is reused.

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Decrypt returns SecureBytes; copying into Bytes lets results compare with B(...).
Bytes Plain(const SecureBytes& s) {
    return Bytes(s.begin(), s.end());
}

// Three keys are shared by every test in the suite: a generated 2048-bit key, that same key after
// a PKCS#8 DER round trip, and a separate 3072-bit key. Blinding is thus checked on two moduli and
// on both ways a key can arrive.
class RsaBlindingTest : public ::testing::Test {
protected:
    // Keys as the agent gets them (PKCS#8 import) and as OpenSSL makes them (generation).
    static void SetUpTestSuite() {
        generated_ = new RsaPrivateKey(RsaPrivateKey::Generate(2048));
        // Needs generated_ already made, so the order of these lines matters.
        imported_ = new RsaPrivateKey(RsaPrivateKey::FromPkcs8Der(generated_->ToPkcs8Der()));
        other_ = new RsaPrivateKey(RsaPrivateKey::Generate(3072));
    }
    // Runs once after the last test of the suite, freeing the keys made in SetUpTestSuite.
    static void TearDownTestSuite() {
        delete generated_;
        delete imported_;
        delete other_;
    }
    static RsaPrivateKey* generated_;
    static RsaPrivateKey* imported_;
    static RsaPrivateKey* other_;
};
RsaPrivateKey* RsaBlindingTest::generated_ = nullptr;
RsaPrivateKey* RsaBlindingTest::imported_ = nullptr;
RsaPrivateKey* RsaBlindingTest::other_ = nullptr;

// Digests of 20, 32, 48 and 64 bytes.
const HashAlgorithm kHashes[] = {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                                 HashAlgorithm::Sha512};

TEST_F(RsaBlindingTest, Pkcs1SignaturesEqualOpenSslsAndPssOnesVerify) {
    RsaBlindings blindings;
    // generated_ and imported_ are one key with one modulus; with other_ that makes the two moduli
    // counted at the end.
    for (const RsaPrivateKey* key : {generated_, imported_, other_}) {
        const RsaPublicKey pub = key->PublicKey();
        for (const HashAlgorithm algorithm : kHashes) {
            SCOPED_TRACE(static_cast<int>(algorithm));
            const Bytes hash = Digest(algorithm, B("firma"));
            // PKCS#1 v1.5 signatures are deterministic: byte for byte the provider's.
            EXPECT_EQ(key->SignHash(hash, algorithm, SignaturePadding::Pkcs1(), blindings),
                      key->SignHash(hash, algorithm, SignaturePadding::Pkcs1()));
            // Salt lengths of zero, 20 and the digest length; for SHA-1 the last two coincide.
            for (const int salt : {0, 20, static_cast<int>(hash.size())}) {
                const auto pss = SignaturePadding::Pss(salt);
                Bytes signature = key->SignHash(hash, algorithm, pss, blindings);
                EXPECT_EQ(signature.size(), pub.Size());
                EXPECT_TRUE(pub.VerifyHash(hash, signature, algorithm, pss));
                // One flipped bit must make verification fail, so a passing VerifyHash above is
                // meaningful.
                signature[signature.size() / 2] ^= 1;
                EXPECT_FALSE(pub.VerifyHash(hash, signature, algorithm, pss));
            }
        }
    }
    EXPECT_EQ(blindings.Size(), 2u);  // one pair per modulus
}

TEST_F(RsaBlindingTest, DecryptionOpensWhatThePublicKeySealed) {
    RsaBlindings blindings;
    const RsaPublicKey pub = imported_->PublicKey();
    for (const HashAlgorithm algorithm : kHashes) {
        SCOPED_TRACE(static_cast<int>(algorithm));
        // OAEP with each hash in turn, for both encryption and decryption.
        const auto oaep = EncryptionPadding::Oaep(algorithm);
        EXPECT_EQ(Plain(imported_->Decrypt(pub.Encrypt(B("clave AES"), oaep), oaep, blindings)),
                  B("clave AES"));
    }
    // PKCS#1 v1.5 decryption takes the provider's path, with the same result.
    const auto pkcs1 = EncryptionPadding::Pkcs1();
    EXPECT_EQ(Plain(imported_->Decrypt(pub.Encrypt(B("mensaje"), pkcs1), pkcs1, blindings)),
              B("mensaje"));
}

TEST_F(RsaBlindingTest, ACiphertextWithoutItsLeadingZeroByteIsTakenAsOpenSslTakesIt) {
    RsaBlindings blindings;
    const RsaPublicKey pub = imported_->PublicKey();
    const auto oaep = EncryptionPadding::Oaep(HashAlgorithm::Sha256);
    Bytes sealed;
    // Encrypts repeatedly until the ciphertext's first byte is zero; dropping that byte leaves the
    // same number.
    do {
        sealed = pub.Encrypt(B("corto"), oaep);
    } while (sealed[0] != 0);  // one in 256 starts with a zero byte
    const Bytes shortened(sealed.begin() + 1, sealed.end());
    EXPECT_EQ(Plain(imported_->Decrypt(shortened, oaep, blindings)), B("corto"));
    // The blinded and the unblinded call must both accept the one-byte-shorter input.
    EXPECT_EQ(Plain(imported_->Decrypt(shortened, oaep)), B("corto"));
}

TEST_F(RsaBlindingTest, BadInputFailsAndLeavesThePairUsable) {
    RsaBlindings blindings;
    const RsaPublicKey pub = imported_->PublicKey();
    const auto oaep = EncryptionPadding::Oaep(HashAlgorithm::Sha256);
    const Bytes sealed = pub.Encrypt(B("secreto"), oaep);
    Bytes tampered = sealed;
    // Byte 100 lies inside the 256-byte ciphertext of the 2048-bit key.
    tampered[100] ^= 0x40;
    struct Case {
        const char* what;
        Bytes ciphertext;
        EncryptionPadding padding;
    };
    // Bytes of 0xFF spanning the full modulus length always form a value above the modulus.
    const std::vector<Case> cases = {
        {"tampered", tampered, oaep},
        {"another OAEP hash", sealed, EncryptionPadding::Oaep(HashAlgorithm::Sha1)},
        {"not below the modulus", Bytes(pub.Size(), 0xFF), oaep},
        {"longer than the modulus", Bytes(pub.Size() + 1, 0x01), oaep},
        {"empty", Bytes{}, oaep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            imported_->Decrypt(c.ciphertext, c.padding, blindings);
            ADD_FAILURE() << "decrypted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
        }
    }
    // A five-byte hash does not fit SHA-256's 32 bytes, so signing must throw.
    EXPECT_THROW(imported_->SignHash(B("short"), HashAlgorithm::Sha256, SignaturePadding::Pkcs1(),
                                     blindings),
                 Error);
    // After every failure above, the same store must still decrypt correctly.
    EXPECT_EQ(Plain(imported_->Decrypt(sealed, oaep, blindings)), B("secreto"));
}

TEST_F(RsaBlindingTest, APairServesManyOperationsAcrossItsRenewals) {
    RsaBlindings blindings;
    const Bytes hash = Digest(HashAlgorithm::Sha256, B("muchas"));
    const Bytes expected =
        imported_->SignHash(hash, HashAlgorithm::Sha256, SignaturePadding::Pkcs1());
    // A pair is renewed by squaring after each use and made afresh every 32 uses.
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(
            imported_->SignHash(hash, HashAlgorithm::Sha256, SignaturePadding::Pkcs1(), blindings),
            expected)
            << "use " << i;
    }
    EXPECT_EQ(blindings.Size(), 1u);
    // After Clear, the next operation must build a new pair on its own and still sign correctly.
    blindings.Clear();
    EXPECT_EQ(blindings.Size(), 0u);
    EXPECT_EQ(
        imported_->SignHash(hash, HashAlgorithm::Sha256, SignaturePadding::Pkcs1(), blindings),
        expected);
}

// With capacity 1 and two moduli, each key's operation pushes out the other's pair, three rounds
// over.
TEST_F(RsaBlindingTest, BeyondItsCapacityTheStoreDropsTheOldestPair) {
    RsaBlindings blindings(1);
    const Bytes hash = Digest(HashAlgorithm::Sha256, B("dos claves"));
    for (int round = 0; round < 3; ++round) {
        for (const RsaPrivateKey* key : {imported_, other_}) {
            EXPECT_EQ(
                key->SignHash(hash, HashAlgorithm::Sha256, SignaturePadding::Pkcs1(), blindings),
                key->SignHash(hash, HashAlgorithm::Sha256, SignaturePadding::Pkcs1()));
            EXPECT_EQ(blindings.Size(), 1u);
        }
    }
}

TEST_F(RsaBlindingTest, ConcurrentOperationsOnOneModulusEachGetAPair) {
    RsaBlindings blindings;
    const Bytes hash = Digest(HashAlgorithm::Sha384, B("en paralelo"));
    const Bytes expected =
        imported_->SignHash(hash, HashAlgorithm::Sha384, SignaturePadding::Pkcs1());
    const RsaPublicKey pub = imported_->PublicKey();
    const auto oaep = EncryptionPadding::Oaep(HashAlgorithm::Sha256);
    const Bytes sealed = pub.Encrypt(B("compartido"), oaep);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // Each thread counts mismatches only in its own slot, so failures needs no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (imported_->SignHash(hash, HashAlgorithm::Sha384, SignaturePadding::Pkcs1(),
                                        blindings) != expected) {
                    ++failures[t];
                }
                if (Plain(imported_->Decrypt(sealed, oaep, blindings)) != B("compartido")) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
    // Concurrent use may create more than one pair for the modulus, so only a lower bound holds.
    EXPECT_GE(blindings.Size(), 1u);
}

}  // namespace
}  // namespace zentrika::crypto
