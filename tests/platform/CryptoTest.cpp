/*
 * Checks the crypto helpers against fixed expected outputs and round trips: HMAC-SHA256 digests,
 * AES-CBC and AES-GCM encryption with padding and tamper cases, digest-length lookup, hex
 * conversion, and RSA signing, encryption, import and export. Every RSA test shares one 2048-bit
 * private key that RsaTest creates once per suite and deletes after the last test. PemOf and
 * Pkcs1DerOf call OpenSSL directly to encode that key, so import is checked against encodings the
 * library under test did not write. Bad input is expected to throw Error, and several tests also
 * check its ErrorKind.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

// Copies the characters of s byte for byte, with no terminator, so text literals can serve as
// keys, data and labels.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CryptoTest, HmacSha256KnownAnswer) {
    // RFC 4231 test case 2.
    auto mac = HmacSha256(B("Jefe"), B("what do ya want for nothing?"));
    EXPECT_EQ(HexUpper(mac), "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

TEST(CryptoTest, HmacSha256KeyLongerThanABlockAndEmptyData) {
    // RFC 4231 test case 6: a 131-byte key is hashed first.
    auto mac = HmacSha256(Bytes(131, 0xAA),
                          B("Test Using Larger Than Block-Size Key - Hash Key First"));
    EXPECT_EQ(HexUpper(mac), "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54");
    // Empty data (as `openssl dgst -mac HMAC` gives for key 00).
    EXPECT_EQ(HexUpper(HmacSha256(Bytes(1, 0x00), {})),
              "B613679A0814D9EC772F95D778C35FC5FF1697C493715653C6C712144292C5AD");
}

TEST(CryptoTest, AesCbcRoundTripAndPaddingSizes) {
    auto key = RandomBytes(32);
    auto iv = RandomBytes(16);
    // Lengths just under, at and just over one 16-byte block, plus empty and multi-block input,
    // cover each padding case.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
        Bytes plain(len, 0x5A);
        auto ct = AesCbcEncrypt(key, iv, plain);
        // Padding always adds 1 to 16 bytes to reach the next multiple of 16: length 0 gives 16,
        // 15 gives 16, 16 gives a whole extra block for 32, 17 gives 32, and 100 gives 100 + 16 -
        // 4 = 112.
        EXPECT_EQ(ct.size(), len + 16 - len % 16);
        auto back = AesCbcDecrypt(key, iv, ct);
        // The decrypted result is copied into a plain Bytes so it can be compared with the input.
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain);
    }
}

TEST(CryptoTest, AesCbcBadPaddingFails) {
    auto key = RandomBytes(32);
    auto iv = RandomBytes(16);
    auto ct = AesCbcEncrypt(key, iv, B("hello"));
    auto otherKey = RandomBytes(32);
    // With the wrong key the padding is almost surely wrong; try a few keys to be sure.
    int failures = 0;
    // Each try uses a fresh random key. A wrong key is only caught when the last block's padding
    // happens to be invalid, so a few accidental successes are tolerated, but at least 6 of 8
    // tries must throw.
    for (int i = 0; i < 8; ++i) {
        try {
            AesCbcDecrypt(RandomBytes(32), iv, ct);
        } catch (const Error& e) {
            // A padding failure must be reported as a cryptographic error, not as any other kind.
            EXPECT_EQ(e.kind(), ErrorKind::Cryptographic);
            ++failures;
        }
    }
    EXPECT_GE(failures, 6);
    // 15 bytes is not a whole number of 16-byte blocks, so decryption must refuse it even with the
    // right key and IV.
    EXPECT_THROW(AesCbcDecrypt(key, iv, Bytes(15)), Error);
}

TEST(CryptoTest, AesGcmRoundTripAndTamper) {
    auto key = RandomBytes(32);
    auto nonce = RandomBytes(12);
    auto sealed = AesGcmEncrypt(key, nonce, B("secret data"), B("aad"));
    auto plain = AesGcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag, B("aad"));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("secret data"));
    // Only the associated data differs here. It is authenticated though not encrypted, so a
    // different aad must fail the tag check.
    EXPECT_THROW(AesGcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag, B("other")), Error);
    // One flipped ciphertext bit under the original aad must also fail the tag check.
    sealed.ciphertext[0] ^= 1;
    EXPECT_THROW(AesGcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag, B("aad")), Error);
}

TEST(CryptoTest, HashAlgorithmForDigestLengthInvertsDigestLength) {
    for (auto algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                           HashAlgorithm::Sha512}) {
        // The digest length of each listed algorithm must map back to that same algorithm.
        EXPECT_EQ(HashAlgorithmForDigestLength(DigestLength(algorithm)), algorithm);
    }
    // Zero, lengths of no listed digest, and sizes one past 32 and 64 must give nullopt rather
    // than a nearest match.
    for (std::size_t length : {0u, 16u, 28u, 33u, 65u}) {
        EXPECT_EQ(HashAlgorithmForDigestLength(length), std::nullopt) << length;
    }
}

class RsaTest : public ::testing::Test {
protected:
    // The key is held through a static raw pointer so that all tests in the suite share one
    // generated key. It is null until this runs.
    static void SetUpTestSuite() { key_ = new RsaPrivateKey(RsaPrivateKey::Generate(2048)); }
    static void TearDownTestSuite() { delete key_; }
    static RsaPrivateKey* key_;
};
RsaPrivateKey* RsaTest::key_ = nullptr;

TEST_F(RsaTest, SignVerifyEveryHashAndPadding) {
    auto pub = key_->PublicKey();
    for (auto alg : {HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
        auto hash = Digest(alg, B("message"));
        for (auto padding : {SignaturePadding::Pkcs1(),
                             SignaturePadding::Pss(static_cast<int>(hash.size()))}) {
            auto sig = key_->SignHash(hash, alg, padding);
            // A 2048-bit modulus gives a 256-byte signature whatever the hash or padding.
            EXPECT_EQ(sig.size(), 256u);
            EXPECT_TRUE(pub.VerifyHash(hash, sig, alg, padding));
            // Flipping one signature bit must make VerifyHash return false rather than throw.
            sig[10] ^= 1;
            EXPECT_FALSE(pub.VerifyHash(hash, sig, alg, padding));
        }
    }
}

TEST_F(RsaTest, EncryptDecryptPkcs1AndOaep) {
    auto pub = key_->PublicKey();
    // OAEP is tried with two hashes because the hash is part of the padding, and each one must
    // round-trip.
    for (auto padding : {EncryptionPadding::Pkcs1(), EncryptionPadding::Oaep(HashAlgorithm::Sha1),
                         EncryptionPadding::Oaep(HashAlgorithm::Sha256)}) {
        auto ct = pub.Encrypt(B("plaintext"), padding);
        auto plain = key_->Decrypt(ct, padding);
        EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("plaintext"));
    }
}

// A label is bound into the ciphertext: the same label opens it, on both private-key paths,
// and no other label (nor none) does.
TEST_F(RsaTest, OaepLabelOpensOnlyWithTheSameLabel) {
    auto pub = key_->PublicKey();
    // The same blindings object is passed to every call of the Decrypt overload that takes it.
    RsaBlindings blindings;
    const auto labelled = EncryptionPadding::Oaep(HashAlgorithm::Sha256, B("etiqueta"));
    const auto ct = pub.Encrypt(B("plaintext"), labelled);
    for (const bool blinded : {false, true}) {
        // Records which Decrypt overload was in use if a check fails.
        SCOPED_TRACE(blinded);
        auto open = [&](const EncryptionPadding& padding) {
            // Both overloads open the same ciphertext, so a label mismatch must fail on either
            // path.
            return blinded ? key_->Decrypt(ct, padding, blindings) : key_->Decrypt(ct, padding);
        };
        const auto plain = open(labelled);
        EXPECT_EQ(Bytes(plain.begin(), plain.end()), B("plaintext"));
        EXPECT_THROW(open(EncryptionPadding::Oaep(HashAlgorithm::Sha256)), Error);
        EXPECT_THROW(open(EncryptionPadding::Oaep(HashAlgorithm::Sha256, B("otra"))), Error);
    }
}

TEST_F(RsaTest, Pkcs8AndPemImport) {
    auto der = key_->ToPkcs8Der();
    auto again = RsaPrivateKey::FromPkcs8Der(der);
    // Equal moduli show that the DER round trip gave back the fixture's key.
    EXPECT_EQ(again.PublicKey().Modulus(), key_->PublicKey().Modulus());
    auto pem = key_->ToPkcs1Pem();
    std::string text(pem.begin(), pem.end());
    // This header marks the PKCS#1 form, as opposed to a PKCS#8 one.
    EXPECT_NE(text.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    auto fromPem = RsaPrivateKey::FromPem(text);
    // The public exponent is compared as big-endian bytes with no leading zero.
    EXPECT_EQ(fromPem.PublicKey().Exponent(), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_THROW(RsaPrivateKey::FromPkcs8Der(B("not a key")), Error);
}

// OpenSSL's own encodings of the fixture's key, to import through every path.
std::string PemOf(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    char passphrase[] = "clave";
    // Traditional selects the PKCS#1 form and otherwise PKCS#8 is written. With a cipher, the key
    // is encrypted under the 5-byte passphrase. Without one, the passphrase is null and its length
    // is 0.
    const int ok =
        traditional
            ? PEM_write_bio_PrivateKey_traditional(
                  bio, key, cipher, cipher ? reinterpret_cast<unsigned char*>(passphrase) : nullptr,
                  cipher ? 5 : 0, nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? passphrase : nullptr,
                                            cipher ? 5 : 0, nullptr, nullptr);
    // EXPECT is used rather than ASSERT because this function returns a value.
    EXPECT_EQ(ok, 1);
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the string must be built before
    // BIO_free releases it.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

Bytes Pkcs1DerOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);  // the RSA structure itself for an RSA key
    EXPECT_GT(length, 0);
    Bytes out(der, der + length);
    // i2d_PrivateKey allocated der itself, so it is freed with OPENSSL_free after being copied
    // out.
    OPENSSL_free(der);
    return out;
}

TEST_F(RsaTest, EveryImportPathGivesAKeyThatSignsAndDecrypts) {
    const auto pub = key_->PublicKey();
    const auto pkcs8 = key_->ToPkcs8Der();
    // The placeholder certificate block is placed ahead of a key to check that FromPem skips a
    // block that is not a key and finds the one after it.
    const Bytes certificatePem = B(
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    struct Case {
        const char* what;
        // std::function lets each case's lambda capture the shared locals and the fixture key.
        std::function<RsaPrivateKey()> import;
    };
    const std::vector<Case> cases = {
        {"PKCS#8 DER", [&] { return RsaPrivateKey::FromPkcs8Der(pkcs8); }},
        {"PKCS#1 DER", [&] { return RsaPrivateKey::FromPkcs1Der(Pkcs1DerOf(key_->get())); }},
        {"PKCS#8 PEM", [&] { return RsaPrivateKey::FromPem(PemOf(key_->get(), false)); }},
        {"PKCS#1 PEM", [&] { return RsaPrivateKey::FromPem(PemOf(key_->get(), true)); }},
        {"PEM after another block",
         [&] {
             return RsaPrivateKey::FromPem(std::string(certificatePem.begin(), certificatePem.end()) +
                                           PemOf(key_->get(), false));
         }},
    };
    const Bytes hash = Digest(HashAlgorithm::Sha256, B("firma"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RsaPrivateKey imported = c.import();
        // A matching SubjectPublicKeyInfo shows that this import path recovered the fixture's key.
        EXPECT_EQ(imported.PublicKey().SubjectPublicKeyInfo(), pub.SubjectPublicKeyInfo());
        // Signing with the imported key and verifying with the fixture's public key proves the
        // private half works, not only the public half.
        EXPECT_TRUE(pub.VerifyHash(hash, imported.SignHash(hash, HashAlgorithm::Sha256,
                                                           SignaturePadding::Pkcs1()),
                                   HashAlgorithm::Sha256, SignaturePadding::Pkcs1()));
        const auto oaep = EncryptionPadding::Oaep(HashAlgorithm::Sha256);
        // Decrypting what the original public key encrypted shows the private exponent and primes
        // came through the import intact.
        const auto opened = imported.Decrypt(pub.Encrypt(B("secreto"), oaep), oaep);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), B("secreto"));
    }
}

TEST_F(RsaTest, ImportRefusesDamagedEncryptedAndForeignKeys) {
    const auto pkcs8 = key_->ToPkcs8Der();
    // One byte short and one stray zero byte added: both must be refused rather than read
    // leniently.
    Bytes truncated(pkcs8.begin(), pkcs8.end() - 1);
    Bytes trailing(pkcs8.begin(), pkcs8.end());
    trailing.push_back(0);
    Bytes damagedInner(pkcs8.begin(), pkcs8.end());
    ASSERT_EQ(damagedInner[26], 0x30);  // the inner RSA structure's tag (a 2048-bit key)
    // 0x31 is the DER SET tag. The outer PKCS#8 wrapper still parses, but the inner RSA key does
    // not.
    damagedInner[26] = 0x31;
    // An EC P-256 key in valid PKCS#8 is well formed but not RSA, and must be refused as
    // NotSupported rather than Cryptographic.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ASSERT_NE(ec, nullptr);
    unsigned char* ecDer = nullptr;
    PKCS8_PRIV_KEY_INFO* ecInfo = EVP_PKEY2PKCS8(ec);
    const int ecLength = i2d_PKCS8_PRIV_KEY_INFO(ecInfo, &ecDer);
    // The PKCS#8 structure is freed as soon as it is encoded, and the EC key once its bytes have
    // been copied into ecPkcs8.
    PKCS8_PRIV_KEY_INFO_free(ecInfo);
    ASSERT_GT(ecLength, 0);
    const Bytes ecPkcs8(ecDer, ecDer + ecLength);
    OPENSSL_free(ecDer);
    EVP_PKEY_free(ec);

    struct Case {
        const char* what;
        std::function<void()> import;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"truncated PKCS#8", [&] { RsaPrivateKey::FromPkcs8Der(truncated); },
         ErrorKind::Cryptographic},
        {"PKCS#8 with trailing bytes", [&] { RsaPrivateKey::FromPkcs8Der(trailing); },
         ErrorKind::Cryptographic},
        {"damaged inner key", [&] { RsaPrivateKey::FromPkcs8Der(damagedInner); },
         ErrorKind::Cryptographic},
        {"PKCS#8 of an EC key", [&] { RsaPrivateKey::FromPkcs8Der(ecPkcs8); },
         ErrorKind::NotSupported},
        {"PKCS#1 of nothing", [&] { RsaPrivateKey::FromPkcs1Der(B("not a key")); },
         ErrorKind::Cryptographic},
        {"encrypted PKCS#1 PEM",
         [&] { RsaPrivateKey::FromPem(PemOf(key_->get(), true, EVP_aes_128_cbc())); },
         ErrorKind::Cryptographic},
        {"encrypted PKCS#8 PEM",
         [&] { RsaPrivateKey::FromPem(PemOf(key_->get(), false, EVP_aes_128_cbc())); },
         ErrorKind::Cryptographic},
        {"PEM without a key", [&] { RsaPrivateKey::FromPem("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                           "-----END CERTIFICATE-----\n"); },
         ErrorKind::Cryptographic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.import();
            // Reaching this line means the damaged or foreign input was accepted.
            ADD_FAILURE() << "imported";
        } catch (const Error& e) {
            // The message is streamed so that a wrong kind shows why the import failed.
            EXPECT_EQ(e.kind(), c.kind) << e.message();
        }
    }
}

TEST_F(RsaTest, PublicKeyFromComponents) {
    auto pub = key_->PublicKey();
    auto rebuilt = RsaPublicKey::FromComponents(pub.Modulus(), pub.Exponent());
    EXPECT_EQ(rebuilt.SubjectPublicKeyInfo(), pub.SubjectPublicKeyInfo());
    // The rebuilt key must report the fixture's 2048 bits, and its SubjectPublicKeyInfo above must
    // be byte for byte the same.
    EXPECT_EQ(rebuilt.Bits(), 2048);
}

TEST(CryptoTest, HexRoundTrip) {
    // FromHex accepts mixed case, and HexUpper always emits upper case.
    EXPECT_EQ(HexUpper(FromHex("00ff10Ab")), "00FF10AB");
    // An odd digit count and non-hex characters must both throw.
    EXPECT_THROW(FromHex("abc"), Error);
    EXPECT_THROW(FromHex("zz"), Error);
}

}  // namespace
}  // namespace zentrika::crypto
