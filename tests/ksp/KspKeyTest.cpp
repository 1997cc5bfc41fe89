// Keys opened through the provider against the real pipe server running as the agent:
// properties, export, local encryption and verification, forwarded signing and decryption.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "tests/support/ksp/KspHarness.h"
#include "tests/ksp/KspStatus.h"

namespace zentrika::test::ksp {
namespace {

// Every call in these tests goes through the function table of the one shared provider, so
// provider and key handles from any fixture are passed to the same entry points.
const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() {
    return SharedProvider().Table();
}

// Each test starts its own agent and opens the default key through the fixture's provider before
// the body runs. If the open fails, the ASSERT in SetUp stops the test before any body uses K().
// The helpers wrap the table's size-then-fill pattern so tests can compare whole results directly.
class KspKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent must be running first, because opening the key asks it for the named
        // certificate, as OpeningAsksTheAgentForTheNamedKey checks.
        agent_.Start();
        OpenResult opened = OpenKey(provider_.get());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
        key_ = std::move(opened.key);
    }

    NCRYPT_PROV_HANDLE P() const { return provider_.get(); }
    // Dereferences key_, so it is only valid after SetUp has filled it.
    NCRYPT_KEY_HANDLE K() const { return key_->Handle(); }

    // Queries once with no buffer to learn the size, then again into a buffer of exactly that
    // size. A failure in either call is recorded but the vector is still returned, sized by
    // whatever the first call reported.
    std::vector<std::uint8_t> KeyProperty(const char16_t* name, DWORD flags = 0) {
        DWORD size = 0;
        EXPECT_STATUS(T().GetKeyProperty(P(), K(), name, nullptr, 0, &size, flags), ERROR_SUCCESS);
        std::vector<std::uint8_t> value(size);
        EXPECT_STATUS(T().GetKeyProperty(P(), K(), name, value.data(), size, &size, flags),
                      ERROR_SUCCESS);
        return value;
    }

    // The first SignHash passes no hash and no output, asking only for the signature size (256 for
    // this key, as the size query test shows). The second call signs into that buffer, and the
    // vector is trimmed to the length actually written.
    std::vector<std::uint8_t> Sign(ByteView hash, void* padding, DWORD flags) {
        DWORD size = 0;
        EXPECT_STATUS(T().SignHash(P(), K(), padding, nullptr, 0, nullptr, 0, &size, flags),
                      ERROR_SUCCESS);
        std::vector<std::uint8_t> signature(size);
        EXPECT_STATUS(
            T().SignHash(P(), K(), padding, const_cast<PBYTE>(hash.data()),
                         static_cast<DWORD>(hash.size()), signature.data(), size, &size, flags),
            ERROR_SUCCESS);
        signature.resize(size);
        return signature;
    }

    // Uses the same size-then-fill pattern as Sign, but Encrypt runs in the provider with the
    // public key, so the ciphertext comes back without any decrypt request to the agent.
    std::vector<std::uint8_t> EncryptLocally(ByteView plaintext, void* padding, DWORD flags) {
        DWORD size = 0;
        EXPECT_STATUS(
            T().Encrypt(P(), K(), const_cast<PBYTE>(plaintext.data()),
                        static_cast<DWORD>(plaintext.size()), padding, nullptr, 0, &size, flags),
            ERROR_SUCCESS);
        std::vector<std::uint8_t> ciphertext(size);
        EXPECT_STATUS(T().Encrypt(P(), K(), const_cast<PBYTE>(plaintext.data()),
                                  static_cast<DWORD>(plaintext.size()), padding, ciphertext.data(),
                                  size, &size, flags),
                      ERROR_SUCCESS);
        ciphertext.resize(size);
        return ciphertext;
    }

    // Reads the public key straight from the shared certificate DER through the crypto library.
    // This gives an independent reference for checking the provider's exports, signatures and
    // ciphertexts.
    static crypto::RsaPublicKey CertificateKey() {
        return crypto::X509Certificate::FromDer(SharedKeyMaterial().certificate).PublicKey();
    }

    // Members are destroyed in reverse order, so key_ is released before provider_, and both
    // before agent_.
    Agent agent_;
    ProviderHandle provider_;
    // Optional because the key only exists after SetUp opens it; it is moved in from the open
    // result.
    std::optional<keytool::ProviderKey> key_;
};

// Returns 0 unless exactly four bytes came back, so a wrongly sized property fails the value check
// without copying a partial value.
DWORD AsDword(const std::vector<std::uint8_t>& bytes) {
    DWORD value = 0;
    if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Reinterprets the bytes as UTF-16 units and drops a trailing odd byte. The terminator returned by
// the provider stays in the string, which is why the expected texts below end in an explicit zero.
std::u16string AsText(const std::vector<std::uint8_t>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

TEST_F(KspKeyTest, OpeningAsksTheAgentForTheNamedKey) {
    // Opening the key in SetUp produced exactly one certificate request, and it carried the key
    // name in UTF-8.
    EXPECT_EQ(agent_.cert.Calls(), std::vector<std::string>{kKeyNameUtf8});
}

TEST_F(KspKeyTest, PropertiesDescribeTheOpenedKey) {
    struct Case {
        const char16_t* name;
        DWORD value;
    };
    // Length of 2048 bits and Block Length of 256 bytes agree, since 2048 / 8 = 256. Each property
    // is read with the silent and persist-only flags, and these properties accept both.
    for (const Case& c : {Case{u"Length", 2048}, Case{u"Block Length", 256},
                          Case{u"Export Policy", 0}, Case{u"Key Usage", 3}, Case{u"Key Type", 0}}) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        const auto value = KeyProperty(c.name, NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG);
        ASSERT_EQ(value.size(), 4u);
        EXPECT_EQ(AsDword(value), c.value);
    }
    // Giving "RSA\0" an explicit length of 4 keeps the terminator in the expected string, matching
    // what AsText leaves.
    EXPECT_EQ(AsText(KeyProperty(u"Algorithm Name")), std::u16string(u"RSA\0", 4));
    EXPECT_EQ(AsText(KeyProperty(u"Algorithm Group")), std::u16string(u"RSA\0", 4));
    EXPECT_EQ(AsText(KeyProperty(u"Name")), std::u16string(kKeyName) + u'\0');
    EXPECT_EQ(AsText(KeyProperty(u"Unique Name")), std::u16string(kKeyName) + u'\0');

    // The supported-lengths property is a whole structure, so it is copied out only after its size
    // matches exactly.
    const auto lengths = KeyProperty(u"Lengths");
    ASSERT_EQ(lengths.size(), sizeof(NCRYPT_SUPPORTED_LENGTHS));
    NCRYPT_SUPPORTED_LENGTHS supported{};
    std::memcpy(&supported, lengths.data(), sizeof supported);
    EXPECT_EQ(supported.dwMinLength, 512u);
    EXPECT_EQ(supported.dwMaxLength, 16384u);
    EXPECT_EQ(supported.dwIncrement, 64u);
    EXPECT_EQ(supported.dwDefaultLength, 1024u);
}

TEST_F(KspKeyTest, PropertyQueriesCheckInOrder) {
    std::uint8_t buffer[16] = {};
    // Preset to 99 so the check below proves the provider wrote the needed size. A 3-byte buffer
    // is too small for the 4-byte Length, and size comes back as 4.
    DWORD size = 99;
    EXPECT_STATUS(T().GetKeyProperty(P(), K(), u"Length", buffer, 3, &size, 0),
                  NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);

    const std::u16string name65(65, u'x');
    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE provider;
        NCRYPT_KEY_HANDLE key;
        const char16_t* name;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // Each case breaks one rule while the others hold, pinning the status for that failure. Null
    // handles give invalid handle, and a 65-character name gives invalid parameter. The same flags
    // give different answers per property: persist-only is a bad flag on Security Descr, while on
    // the unknown Modulus the call ends as not supported.
    const Case cases[] = {
        {"no provider", 0, K(), u"Length", 0, NTE_INVALID_HANDLE},
        {"no key", P(), 0, u"Length", 0, NTE_INVALID_HANDLE},
        {"name too long", P(), K(), name65.c_str(), 0, NTE_INVALID_PARAMETER},
        {"security bits on Length", P(), K(), u"Length", 0x1F, NTE_BAD_FLAGS},
        {"persist-only on Security Descr", P(), K(), u"Security Descr", NCRYPT_PERSIST_ONLY_FLAG,
         NTE_BAD_FLAGS},
        {"security bits on Security Descr", P(), K(), u"Security Descr", 0x5F, NTE_NOT_SUPPORTED},
        {"unknown property", P(), K(), u"Modulus", NCRYPT_PERSIST_ONLY_FLAG, NTE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(
            T().GetKeyProperty(c.provider, c.key, c.name, buffer, sizeof buffer, &size, c.flags),
            c.expected);
    }
    // A missing result-size pointer is refused even when the buffer is large enough.
    EXPECT_STATUS(T().GetKeyProperty(P(), K(), u"Length", buffer, 16, nullptr, 0),
                  NTE_INVALID_PARAMETER);
}

TEST_F(KspKeyTest, ExportedPublicBlobsCarryTheCertificateKey) {
    const crypto::RsaPublicKey expected = CertificateKey();
    // Both blob names give the same layout: a BCRYPT_RSAKEY_BLOB header followed by the exponent,
    // then the modulus. The prime fields are zero because only the public part is exported.
    for (const char16_t* type : {u"PUBLICBLOB", u"RSAPUBLICBLOB"}) {
        DWORD size = 0;
        // The first call only sizes the blob. The second passes the silent flag, showing that
        // export accepts it.
        ASSERT_STATUS(T().ExportKey(P(), K(), 0, type, nullptr, nullptr, 0, &size, 0),
                      ERROR_SUCCESS);
        std::vector<std::uint8_t> blob(size);
        ASSERT_STATUS(
            T().ExportKey(P(), K(), 0, type, nullptr, blob.data(), size, &size, NCRYPT_SILENT_FLAG),
            ERROR_SUCCESS);
        ASSERT_GE(blob.size(), sizeof(BCRYPT_RSAKEY_BLOB));
        BCRYPT_RSAKEY_BLOB header{};
        std::memcpy(&header, blob.data(), sizeof header);
        EXPECT_EQ(header.Magic, 0x31415352u);
        EXPECT_EQ(header.BitLength, 2048u);
        EXPECT_EQ(header.cbModulus, 256u);
        EXPECT_EQ(header.cbPrime1, 0u);
        EXPECT_EQ(header.cbPrime2, 0u);
        // For this key the blob is the header plus cbPublicExp exponent bytes plus 256 modulus
        // bytes. Any extra or missing byte fails here, before the slices below are taken.
        ASSERT_EQ(blob.size(), sizeof header + header.cbPublicExp + header.cbModulus);
        const std::uint8_t* exponent = blob.data() + sizeof header;
        const std::uint8_t* end = blob.data() + blob.size();
        EXPECT_EQ(Bytes(exponent, exponent + header.cbPublicExp), expected.Exponent());
        EXPECT_EQ(Bytes(exponent + header.cbPublicExp, end), expected.Modulus());

        // A buffer one byte short of the size just reported must fail and report the full size
        // again in needed.
        std::vector<std::uint8_t> small(size - 1);
        DWORD needed = 0;
        EXPECT_STATUS(T().ExportKey(P(), K(), 0, type, nullptr, small.data(), size - 1, &needed, 0),
                      NTE_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, size);
    }
}

TEST_F(KspKeyTest, ExportRefusesEverythingButPublicBlobs) {
    std::uint8_t buffer[1024];
    DWORD size = 0;
    struct Case {
        const char* what;
        const char16_t* type;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // Every private or envelope format is not supported, a non-RSA or missing type is an invalid
    // parameter, and the legacy flag is not supported even on PUBLICBLOB. The last case pairs an
    // unsupported type with a bad flag and gets NTE_BAD_FLAGS, so flags are checked before the
    // type.
    const Case cases[] = {
        {"private", u"PRIVATEBLOB", 0, NTE_NOT_SUPPORTED},
        {"RSA private", u"RSAPRIVATEBLOB", 0, NTE_NOT_SUPPORTED},
        {"RSA full private", u"RSAFULLPRIVATEBLOB", 0, NTE_NOT_SUPPORTED},
        {"PKCS#7", u"PKCS7_ENVELOPE", 0, NTE_NOT_SUPPORTED},
        {"PKCS#8", u"PKCS8_PRIVATEKEY", 0, NTE_NOT_SUPPORTED},
        {"other algorithm", u"ECCPUBLICBLOB", 0, NTE_INVALID_PARAMETER},
        {"no type", nullptr, 0, NTE_INVALID_PARAMETER},
        {"legacy", u"PUBLICBLOB", NCRYPT_EXPORT_LEGACY_FLAG, NTE_NOT_SUPPORTED},
        {"bad flag before type", u"ECCPUBLICBLOB", 0x1, NTE_BAD_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(
            T().ExportKey(P(), K(), 0, c.type, nullptr, buffer, sizeof buffer, &size, c.flags),
            c.expected);
    }
    // A null result-size pointer, then a null provider handle, are each refused on a request that
    // is otherwise valid.
    EXPECT_STATUS(T().ExportKey(P(), K(), 0, u"PUBLICBLOB", nullptr, buffer, 1024, nullptr, 0),
                  NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().ExportKey(0, K(), 0, u"PUBLICBLOB", nullptr, buffer, 1024, &size, 0),
                  NTE_INVALID_HANDLE);
}

TEST_F(KspKeyTest, SignaturesOfEveryHashLengthVerifyBothWays) {
    const crypto::RsaPublicKey certificateKey = CertificateKey();
    struct HashCase {
        crypto::HashAlgorithm algorithm;
        const char16_t* name;
    };
    // Three hashes of 32, 48 and 64 bytes are each signed once with PKCS#1 and once with PSS,
    // giving the six agent calls checked after the loop.
    for (const HashCase& h : {HashCase{crypto::HashAlgorithm::Sha256, u"SHA256"},
                              HashCase{crypto::HashAlgorithm::Sha384, u"SHA384"},
                              HashCase{crypto::HashAlgorithm::Sha512, u"SHA512"}}) {
        const Bytes hash = crypto::Digest(h.algorithm, AsBytes("contrato firmado"));
        SCOPED_TRACE(hash.size());

        BCRYPT_PKCS1_PADDING_INFO pkcs1{h.name};
        // Each signature is checked twice: by the provider's own VerifySignature and by OpenSSL
        // against the certificate key. A provider that only agreed with itself would therefore
        // fail.
        const auto pkcs1Signature = Sign(hash, &pkcs1, NCRYPT_PAD_PKCS1_FLAG);
        EXPECT_EQ(pkcs1Signature.size(), 256u);
        EXPECT_STATUS(T().VerifySignature(P(), K(), &pkcs1, const_cast<PBYTE>(hash.data()),
                                          hash.size(), const_cast<PBYTE>(pkcs1Signature.data()),
                                          pkcs1Signature.size(), NCRYPT_PAD_PKCS1_FLAG),
                      ERROR_SUCCESS);
        EXPECT_TRUE(certificateKey.VerifyHash(hash, pkcs1Signature, h.algorithm,
                                              crypto::SignaturePadding::Pkcs1()));

        // The agent signs PSS with a salt as long as the hash.
        BCRYPT_PSS_PADDING_INFO pss{h.name, static_cast<ULONG>(hash.size())};
        // The silent flag is combined with the padding flag to show that signing accepts it.
        const auto pssSignature = Sign(hash, &pss, NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG);
        EXPECT_STATUS(T().VerifySignature(P(), K(), &pss, const_cast<PBYTE>(hash.data()),
                                          hash.size(), const_cast<PBYTE>(pssSignature.data()),
                                          pssSignature.size(), NCRYPT_PAD_PSS_FLAG),
                      ERROR_SUCCESS);
        EXPECT_TRUE(certificateKey.VerifyHash(
            hash, pssSignature, h.algorithm,
            crypto::SignaturePadding::Pss(static_cast<int>(hash.size()))));
        // A PSS signature must not also pass as PKCS#1, confirming the agent really used the
        // requested padding.
        EXPECT_FALSE(certificateKey.VerifyHash(hash, pssSignature, h.algorithm,
                                               crypto::SignaturePadding::Pkcs1()));
    }
    // The hash, the name and the caller's flags reached the agent unchanged.
    const auto calls = agent_.sign.Calls();
    // Calls alternate PKCS#1 and PSS for each hash. Index 0 is PKCS#1 over SHA-256, index 1 is PSS
    // over SHA-256, and index 5 is PSS over SHA-512, whose hash is recomputed here for the
    // comparison.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].keyName, kKeyNameUtf8);
    EXPECT_EQ(calls[0].padding, crypto::SignaturePadding::Pkcs1());
    EXPECT_EQ(calls[1].padding.scheme, crypto::SignaturePadding::Scheme::Pss);
    EXPECT_EQ(calls[5].hash,
              crypto::Digest(crypto::HashAlgorithm::Sha512, AsBytes("contrato firmado")));
}

// Signs through the key object's own SignHash rather than the raw table, using SHA-384 and a PSS
// salt of 48 bytes, equal to the hash length.
TEST_F(KspKeyTest, TheTypedClientSignsWithEitherPadding) {
    const crypto::RsaPublicKey certificateKey = CertificateKey();
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha384, AsBytes("factura 7"));
    for (const crypto::SignaturePadding& padding :
         {crypto::SignaturePadding::Pkcs1(), crypto::SignaturePadding::Pss(48)}) {
        SCOPED_TRACE(padding.scheme == crypto::SignaturePadding::Scheme::Pss ? "PSS" : "PKCS#1");
        const Bytes signature = key_->SignHash(hash, crypto::HashAlgorithm::Sha384, padding);
        EXPECT_TRUE(
            certificateKey.VerifyHash(hash, signature, crypto::HashAlgorithm::Sha384, padding));
        ASSERT_FALSE(agent_.sign.Calls().empty());
        // The last recorded agent call carries the padding just requested, salt length included.
        EXPECT_EQ(agent_.sign.Calls().back().padding, padding);
    }
}

TEST_F(KspKeyTest, VerificationRejectsWrongSignaturesAndBadRequests) {
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("documento"));
    BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
    // One valid PKCS#1 signature over a 32-byte SHA-256 hash is the base for every failing case
    // below.
    auto signature = Sign(hash, &pkcs1, NCRYPT_PAD_PKCS1_FLAG);
    ASSERT_EQ(signature.size(), 256u);
    auto* h = const_cast<PBYTE>(hash.data());

    auto tampered = signature;
    // Flipping one bit in byte 100 is enough to make verification report a bad signature rather
    // than a parameter error.
    tampered[100] ^= 0x01;
    BCRYPT_PKCS1_PADDING_INFO sha384{u"SHA384"};
    BCRYPT_PKCS1_PADDING_INFO md5{u"MD5"};
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    struct Case {
        const char* what;
        void* padding;
        PBYTE hash;
        DWORD hashSize;
        std::vector<std::uint8_t>* signature;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // Each case changes one thing from the valid call. A PSS check of a PKCS#1 signature is a bad
    // signature. A 32-byte hash labelled SHA384 is an invalid parameter, because the length must
    // match the named hash. MD5 is not supported, and the OAEP flag is a bad flag on verification.
    // With no padding flag at all, the request is an invalid parameter.
    const Case cases[] = {
        {"tampered", &pkcs1, h, 32, &tampered, NCRYPT_PAD_PKCS1_FLAG, NTE_BAD_SIGNATURE},
        {"other scheme", &pss, h, 32, &signature, NCRYPT_PAD_PSS_FLAG, NTE_BAD_SIGNATURE},
        {"no hash", &pkcs1, nullptr, 32, &signature, NCRYPT_PAD_PKCS1_FLAG, NTE_INVALID_PARAMETER},
        {"empty hash", &pkcs1, h, 0, &signature, NCRYPT_PAD_PKCS1_FLAG, NTE_INVALID_PARAMETER},
        {"hash of the wrong length", &sha384, h, 32, &signature, NCRYPT_PAD_PKCS1_FLAG,
         NTE_INVALID_PARAMETER},
        {"unsupported hash", &md5, h, 16, &signature, NCRYPT_PAD_PKCS1_FLAG, NTE_NOT_SUPPORTED},
        {"no padding information", nullptr, h, 32, &signature, NCRYPT_PAD_PKCS1_FLAG,
         NTE_INVALID_PARAMETER},
        {"encryption padding flag", &pkcs1, h, 32, &signature, NCRYPT_PAD_OAEP_FLAG, NTE_BAD_FLAGS},
        {"no padding flag", &pkcs1, h, 32, &signature, 0, NTE_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(T().VerifySignature(P(), K(), c.padding, c.hash, c.hashSize,
                                          c.signature->data(), c.signature->size(), c.flags),
                      c.expected);
    }
    // A null key handle is refused even with an otherwise valid signature.
    EXPECT_STATUS(
        T().VerifySignature(P(), 0, &pkcs1, h, 32, signature.data(), 256, NCRYPT_PAD_PKCS1_FLAG),
        NTE_INVALID_HANDLE);
}

TEST_F(KspKeyTest, SignatureSizeQueryIsAnsweredLocally) {
    DWORD size = 0;
    // No padding information and no flags are needed to learn the size: 256 bytes, the modulus
    // length.
    EXPECT_STATUS(T().SignHash(P(), K(), nullptr, nullptr, 0, nullptr, 0, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(size, 256u);
    // With the agent stopped, the size still comes back, so it comes from the key held in the
    // provider. The empty call log confirms no signing request was sent.
    agent_.Stop();
    size = 0;
    EXPECT_STATUS(
        T().SignHash(P(), K(), nullptr, nullptr, 0, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG),
        ERROR_SUCCESS);
    EXPECT_EQ(size, 256u);
    EXPECT_TRUE(agent_.sign.Calls().empty());
}

TEST_F(KspKeyTest, SignHashRefusesBeforeContactingTheAgent) {
    Bytes hash(32, 0x5A);
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;
    struct Case {
        const char* what;
        NCRYPT_KEY_HANDLE key;
        PBYTE hash;
        DWORD hashSize;
        DWORD* size;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // None of these reach the agent: a null key, a missing result-size pointer, an unknown flag,
    // an encryption padding flag, and a null hash with a nonzero length. The log check after the
    // loop confirms it.
    const Case cases[] = {
        {"no key", 0, hash.data(), 32, &size, 0, NTE_INVALID_HANDLE},
        {"no result size", K(), hash.data(), 32, nullptr, 0, NTE_INVALID_PARAMETER},
        {"unknown flag", K(), hash.data(), 32, &size, 0x100, NTE_BAD_FLAGS},
        {"encryption flag", K(), hash.data(), 32, &size, NCRYPT_PAD_OAEP_FLAG, NTE_BAD_FLAGS},
        {"no hash", K(), nullptr, 32, &size, 0, NTE_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(T().SignHash(P(), c.key, nullptr, c.hash, c.hashSize, signature.data(), 256,
                                   c.size, c.flags),
                      c.expected);
    }
    EXPECT_TRUE(agent_.sign.Calls().empty());
}

TEST_F(KspKeyTest, SignHashIntoASmallBufferLeavesTheResultSizeAlone) {
    Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("x"));
    std::vector<std::uint8_t> small(16, 0xEE);
    DWORD size = 12345;
    // A 16-byte buffer is smaller than the 256-byte signature, so the status is too small. Unlike
    // ExportKey, the size stays at its preset 12345, and the buffer keeps its 0xEE fill.
    EXPECT_STATUS(T().SignHash(P(), K(), nullptr, hash.data(), 32, small.data(), 16, &size,
                               NCRYPT_PAD_PKCS1_FLAG),
                  NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(16, 0xEE));
    // The agent did sign.
    EXPECT_EQ(agent_.sign.Calls().size(), 1u);
}

TEST_F(KspKeyTest, AgentErrorsBecomeInternalErrors) {
    // The agent signs only hashes of known lengths; any failure of its service is one error.
    Bytes hash(33, 0x11);
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;
    // No known hash has 33 bytes, so the agent refuses the request. The provider reports this as
    // an internal error, not an invalid parameter.
    EXPECT_STATUS(T().SignHash(P(), K(), nullptr, hash.data(), 33, signature.data(), 256, &size,
                               NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
    // A null hash with zero length is not caught locally, unlike the null hash with length 32 in
    // SignHashRefusesBeforeContactingTheAgent. It also ends as an internal error.
    EXPECT_STATUS(T().SignHash(P(), K(), nullptr, nullptr, 0, signature.data(), 256, &size,
                               NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
}

TEST_F(KspKeyTest, DecryptsWhatWasEncryptedWithEitherPadding) {
    // The session key text contains a UTF-8 encoded accented letter; here it is handled only as
    // bytes.
    const Bytes secret = ToBytes(AsBytes("clave de sesi\xC3\xB3n 0123456789"));
    const crypto::RsaPublicKey certificateKey = CertificateKey();
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA1", nullptr, 0};
    struct Case {
        const char* what;
        Bytes ciphertext;
        DWORD flags;
    };
    // Two ciphertexts come from the provider's local Encrypt and two from OpenSSL with the
    // certificate key, so decryption through the agent is checked against both encoders. OAEP uses
    // SHA-1 with no label in both.
    const Case cases[] = {
        {"PKCS#1 by the provider", ToBytes(EncryptLocally(secret, nullptr, NCRYPT_PAD_PKCS1_FLAG)),
         NCRYPT_PAD_PKCS1_FLAG},
        {"OAEP by the provider", ToBytes(EncryptLocally(secret, &oaep, NCRYPT_PAD_OAEP_FLAG)),
         NCRYPT_PAD_OAEP_FLAG},
        {"PKCS#1 by OpenSSL", certificateKey.Encrypt(secret, crypto::EncryptionPadding::Pkcs1()),
         NCRYPT_PAD_PKCS1_FLAG},
        {"OAEP by OpenSSL",
         certificateKey.Encrypt(secret,
                                crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)),
         NCRYPT_PAD_OAEP_FLAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every RSA ciphertext for this key is exactly the 256-byte modulus length.
        ASSERT_EQ(c.ciphertext.size(), 256u);
        std::vector<std::uint8_t> plaintext(256);
        DWORD size = 0;
        // The 256-byte output buffer is larger than any plaintext; size returns the real length,
        // which is used to trim the vector.
        ASSERT_STATUS(T().Decrypt(P(), K(), const_cast<PBYTE>(c.ciphertext.data()), 256, nullptr,
                                  plaintext.data(), 256, &size, c.flags),
                      ERROR_SUCCESS);
        plaintext.resize(size);
        EXPECT_EQ(Bytes(plaintext.begin(), plaintext.end()), secret);
    }
}

TEST_F(KspKeyTest, DecryptSizesAndRefusals) {
    const Bytes secret(40, 0x42);
    Bytes ciphertext = ToBytes(EncryptLocally(secret, nullptr, NCRYPT_PAD_PKCS1_FLAG));
    DWORD size = 0;

    // No output buffer: the agent decrypts and only the size comes back.
    EXPECT_STATUS(T().Decrypt(P(), K(), ciphertext.data(), 256, nullptr, nullptr, 0, &size,
                              NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    // Learning the length requires the decryption itself, so the agent was called once even though
    // nothing was copied out.
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(agent_.decrypt.CallCount(), 1);

    // The buffer is one byte short of the 40-byte plaintext. The call fails as too small, size
    // reports 40, and the agent was asked again, making two calls.
    std::vector<std::uint8_t> small(39);
    size = 0;
    EXPECT_STATUS(T().Decrypt(P(), K(), ciphertext.data(), 256, nullptr, small.data(), 39, &size,
                              NCRYPT_PAD_PKCS1_FLAG),
                  NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(agent_.decrypt.CallCount(), 2);

    // Refused here, before the agent is asked.
    std::vector<std::uint8_t> out(256);
    struct Case {
        const char* what;
        NCRYPT_KEY_HANDLE key;
        PBYTE input;
        DWORD inputSize;
        DWORD* size;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // Each case fails locally, so the call count stays at 2. The cases are a null key, a null or
    // empty input, a missing result size, a signing padding flag, an unknown flag, and 255 bytes,
    // one short of the 256-byte modulus.
    const Case refused[] = {
        {"no key", 0, ciphertext.data(), 256, &size, 2, NTE_INVALID_HANDLE},
        {"no input", K(), nullptr, 256, &size, 2, NTE_INVALID_PARAMETER},
        {"empty input", K(), ciphertext.data(), 0, &size, 2, NTE_INVALID_PARAMETER},
        {"no result size", K(), ciphertext.data(), 256, nullptr, 2, NTE_INVALID_PARAMETER},
        {"signature flag", K(), ciphertext.data(), 256, &size, NCRYPT_PAD_PSS_FLAG, NTE_BAD_FLAGS},
        {"unknown flag", K(), ciphertext.data(), 256, &size, 0x100, NTE_BAD_FLAGS},
        {"255 bytes", K(), ciphertext.data(), 255, &size, 2, NTE_INVALID_PARAMETER},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(T().Decrypt(P(), c.key, c.input, c.inputSize, nullptr, out.data(), 256,
                                  c.size, c.flags),
                      c.expected);
    }
    EXPECT_EQ(agent_.decrypt.CallCount(), 2);

    // Flags the agent does not accept come back as its error.
    EXPECT_STATUS(T().Decrypt(P(), K(), ciphertext.data(), 256, nullptr, out.data(), 256, &size,
                              NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG),
                  NTE_INTERNAL_ERROR);
    // A ciphertext that does not decrypt.
    ciphertext[10] ^= 0xFF;
    // A padding failure in the agent reports the same internal error as the flag refusal above.
    EXPECT_STATUS(T().Decrypt(P(), K(), ciphertext.data(), 256, nullptr, out.data(), 256, &size,
                              NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
}

// RSAES-OAEP decryption straight in OpenSSL; none when it fails.
std::optional<Bytes> OpenSslOaepDecrypt(const crypto::RsaPrivateKey& key, ByteView ciphertext,
                                        const EVP_MD* md, ByteView label) {
    // The unique_ptr frees the context on every return path, including each early failure below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    // The same digest is set for both the OAEP hash and MGF1, so a ciphertext built with a
    // different MGF1 hash would not open here.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0) {
        return std::nullopt;
    }
    // An empty label leaves OpenSSL's default empty label in place. The set0 call takes ownership
    // of the buffer, so the label is copied with OPENSSL_memdup and freed here only if the context
    // refused it.
    if (!label.empty()) {
        void* copy = OPENSSL_memdup(label.data(), label.size());
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) <=
            0) {
            OPENSSL_free(copy);
            return std::nullopt;
        }
    }
    // A plaintext is never longer than the ciphertext, so a buffer of the ciphertext's size is
    // enough. The length is then updated to the bytes actually written.
    Bytes out(ciphertext.size());
    std::size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) <=
        0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The caller's OAEP label and hash reach the encryption: OpenSSL opens the ciphertext with the
// same label and hash, and not without the label.
TEST_F(KspKeyTest, EncryptHonoursTheOaepLabelAndHash) {
    // The shared private key lets OpenSSL open the ciphertexts directly, without going through the
    // agent.
    const auto& privateKey = SharedKeyMaterial().key;
    const Bytes secret = {'c', 'l', 'a', 'v', 'e'};
    Bytes label = {'e', 't', 'i', 'q', 'u', 'e', 't', 'a'};
    struct Case {
        const char16_t* name;
        const EVP_MD* md;
    };
    const Case cases[] = {{u"SHA1", EVP_sha1()},
                          {u"SHA256", EVP_sha256()},
                          {u"SHA384", EVP_sha384()},
                          {u"SHA512", EVP_sha512()}};
    const Bytes otherLabel = {'o', 't', 'r', 'a'};
    // For each hash, the right label opens the ciphertext, while no label and a different label
    // both fail. This shows the label was bound into the padding.
    for (const Case& c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        BCRYPT_OAEP_PADDING_INFO info{c.name, label.data(), static_cast<ULONG>(label.size())};
        const Bytes ciphertext = ToBytes(EncryptLocally(secret, &info, NCRYPT_PAD_OAEP_FLAG));
        ASSERT_EQ(ciphertext.size(), 256u);
        EXPECT_EQ(OpenSslOaepDecrypt(privateKey, ciphertext, c.md, label), secret);
        EXPECT_FALSE(OpenSslOaepDecrypt(privateKey, ciphertext, c.md, {}));
        EXPECT_FALSE(OpenSslOaepDecrypt(privateKey, ciphertext, c.md, otherLabel));
    }
    // Without a label (an empty one), as before.
    BCRYPT_OAEP_PADDING_INFO empty{u"SHA256", nullptr, 0};
    // Decrypting with the crypto library's SHA-256 OAEP and no label recovers the secret, so
    // passing an empty label means using none.
    EXPECT_EQ(ToBytes(privateKey.Decrypt(
                  ToBytes(EncryptLocally(secret, &empty, NCRYPT_PAD_OAEP_FLAG)),
                  crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha256))),
              secret);
    // A label length without its bytes is refused.
    BCRYPT_OAEP_PADDING_INFO missing{u"SHA1", nullptr, 4};
    std::vector<std::uint8_t> out(256);
    DWORD size = 0;
    EXPECT_STATUS(T().Encrypt(P(), K(), const_cast<PBYTE>(secret.data()),
                              static_cast<DWORD>(secret.size()), &missing, out.data(), 256, &size,
                              NCRYPT_PAD_OAEP_FLAG),
                  NTE_INVALID_PARAMETER);
}

TEST_F(KspKeyTest, EncryptChecksItsArguments) {
    Bytes plaintext(16, 0x33);
    std::vector<std::uint8_t> out(256);
    DWORD size = 0;
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA1", nullptr, 0};
    BCRYPT_OAEP_PADDING_INFO oaepMd5{u"MD5", nullptr, 0};
    // For a 2048-bit key the modulus is 256 bytes. PKCS#1 v1.5 needs 11 bytes of padding, leaving
    // at most 245, so 246 is too long. OAEP with SHA-1 needs 2 × 20 + 2 = 42 bytes, leaving 214,
    // so 215 is too long.
    Bytes tooLongForPkcs1(246, 0x01);
    Bytes tooLongForOaep(215, 0x01);
    struct Case {
        const char* what;
        NCRYPT_KEY_HANDLE key;
        Bytes* input;
        void* padding;
        DWORD outputSize;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    // Each case carries one failure. MD5 is refused as not supported, while the other OAEP
    // problems are invalid parameters. A 255-byte output is one short of the 256-byte ciphertext.
    const Case cases[] = {
        {"no key", 0, &plaintext, nullptr, 256, 2, NTE_INVALID_HANDLE},
        {"unknown flag", K(), &plaintext, nullptr, 256, 0x8, NTE_BAD_FLAGS},
        {"OAEP without information", K(), &plaintext, nullptr, 256, 4, NTE_INVALID_PARAMETER},
        {"OAEP with MD5", K(), &plaintext, &oaepMd5, 256, 4, NTE_NOT_SUPPORTED},
        {"too long for PKCS#1", K(), &tooLongForPkcs1, nullptr, 256, 2, NTE_INVALID_PARAMETER},
        {"too long for OAEP", K(), &tooLongForOaep, &oaep, 256, 4, NTE_INVALID_PARAMETER},
        {"two paddings", K(), &plaintext, &oaep, 256, 6, NTE_INVALID_PARAMETER},
        {"small output", K(), &plaintext, nullptr, 255, 2, NTE_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(T().Encrypt(P(), c.key, c.input->data(), c.input->size(), c.padding,
                                  out.data(), c.outputSize, &size, c.flags),
                      c.expected);
    }
    // A zero-length plaintext and a missing result-size pointer are both invalid parameters.
    EXPECT_STATUS(T().Encrypt(P(), K(), plaintext.data(), 0, nullptr, out.data(), 256, &size, 2),
                  NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().Encrypt(P(), K(), plaintext.data(), 16, nullptr, out.data(), 256, nullptr, 2),
                  NTE_INVALID_PARAMETER);
    // The longest PKCS#1 message fits.
    Bytes longest(245, 0x01);
    // 245 bytes, the PKCS#1 limit worked out above, encrypts to the full 256 bytes.
    EXPECT_STATUS(T().Encrypt(P(), K(), longest.data(), 245, nullptr, out.data(), 256, &size, 2),
                  ERROR_SUCCESS);
    EXPECT_EQ(size, 256u);
}

TEST_F(KspKeyTest, FreedKeyHandlesAreRefused) {
    NCRYPT_KEY_HANDLE key = 0;
    // Opens a second handle directly through the table, so it can be freed without touching the
    // fixture's key.
    ASSERT_STATUS(T().OpenKey(P(), &key, kKeyName, 0, 0), ERROR_SUCCESS);
    // Freeing needs a valid provider too; the key stays usable after a refused free.
    EXPECT_STATUS(T().FreeKey(0, key), NTE_INVALID_HANDLE);
    DWORD size = 0;
    // A size query still succeeds, proving the refused free left the handle alive.
    EXPECT_STATUS(T().SignHash(P(), key, nullptr, nullptr, 0, nullptr, 0, &size, 0), ERROR_SUCCESS);
    ASSERT_STATUS(T().FreeKey(P(), key), ERROR_SUCCESS);

    std::uint8_t buffer[512];
    // After the free, every operation on the handle is refused as an invalid handle, including a
    // second free.
    EXPECT_STATUS(T().FreeKey(P(), key), NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().GetKeyProperty(P(), key, u"Length", buffer, 4, &size, 0), NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().SignHash(P(), key, nullptr, nullptr, 0, nullptr, 0, &size, 0),
                  NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().Decrypt(P(), key, buffer, 256, nullptr, buffer, 256, &size, 2),
                  NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().Encrypt(P(), key, buffer, 16, nullptr, buffer, 256, &size, 2),
                  NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().ExportKey(P(), key, 0, u"PUBLICBLOB", nullptr, buffer, 512, &size, 0),
                  NTE_INVALID_HANDLE);
}

TEST_F(KspKeyTest, FreeingAKeyWhileOtherThreadsUseItIsSafe) {
    // Host threads keep reading a key while another thread frees it: every call either sees
    // the whole key or is refused, and nothing reads freed memory.
    for (int round = 0; round < 8; ++round) {
        // Eight rounds, each with a fresh key and four reader threads, give the free several
        // chances to land in the middle of a read.
        OpenResult opened = OpenKey(P());
        ASSERT_STATUS(opened.status, ERROR_SUCCESS);
        const NCRYPT_KEY_HANDLE key = opened.key->Handle();
        std::atomic<int> started{0};
        std::atomic<bool> refusedEverywhere{true};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            // The key handle is captured by value, and everything else by reference, so started
            // and refusedEverywhere are shared with the main thread.
            readers.emplace_back([&, key] {
                bool first = true;
                std::uint8_t buffer[600];
                for (;;) {
                    DWORD size = 0;
                    const SECURITY_STATUS name =
                        T().GetKeyProperty(P(), key, u"Name", buffer, sizeof buffer, &size, 0);
                    const SECURITY_STATUS blob = T().ExportKey(P(), key, 0, u"RSAPUBLICBLOB",
                                                               nullptr, buffer, sizeof buffer,
                                                               &size, 0);
                    // A reader is counted only after its first pair of calls, so the main thread
                    // waits until all four have used the key at least once.
                    if (first) {
                        first = false;
                        started.fetch_add(1);
                    }
                    // A reader stops once both calls are refused. If one call succeeds and the
                    // other is refused, it simply loops again.
                    if (name == NTE_INVALID_HANDLE && blob == NTE_INVALID_HANDLE) return;
                    // Any status other than success or invalid handle fails the round: the flag
                    // records it and the reader stops.
                    if ((name != ERROR_SUCCESS && name != NTE_INVALID_HANDLE) ||
                        (blob != ERROR_SUCCESS && blob != NTE_INVALID_HANDLE)) {
                        refusedEverywhere = false;
                        return;
                    }
                }
            });
        }
        while (started.load() < 4) std::this_thread::yield();
        // The key is freed through the key object while the readers run. Afterwards the raw handle
        // must be refused both for free and for property queries.
        EXPECT_STATUS(opened.key->Release(), ERROR_SUCCESS);
        for (auto& reader : readers) reader.join();
        EXPECT_TRUE(refusedEverywhere);
        DWORD size = 0;
        EXPECT_STATUS(T().FreeKey(P(), key), NTE_INVALID_HANDLE);
        EXPECT_STATUS(T().GetKeyProperty(P(), key, u"Length", nullptr, 0, &size, 0),
                      NTE_INVALID_HANDLE);
    }
}

TEST_F(KspKeyTest, FreeingTheProviderWhileAnotherThreadReadsItIsSafe) {
    for (int round = 0; round < 8; ++round) {
        NCRYPT_PROV_HANDLE provider = 0;
        ASSERT_STATUS(T().OpenProvider(&provider, u"Zentrika Key Storage Provider", 0),
                      ERROR_SUCCESS);
        std::atomic<bool> started{false};
        // Reads the provider name in a loop until the handle is refused, and accepts only invalid
        // handle as that failure.
        std::thread reader([&] {
            std::uint8_t buffer[128];
            for (;;) {
                DWORD size = 0;
                const SECURITY_STATUS status =
                    T().GetProviderProperty(provider, u"Name", buffer, sizeof buffer, &size, 0);
                // Set after the first call, so the main thread frees the provider only once the
                // reader has started using it.
                started = true;
                if (status != ERROR_SUCCESS) {
                    EXPECT_STATUS(status, NTE_INVALID_HANDLE);
                    return;
                }
            }
        });
        while (!started.load()) std::this_thread::yield();
        EXPECT_STATUS(T().FreeProvider(provider), ERROR_SUCCESS);
        reader.join();
        // A second free of the same provider handle is refused.
        EXPECT_STATUS(T().FreeProvider(provider), NTE_INVALID_HANDLE);
    }
}

// ---- Opening keys ----

class KspOpenKeyTest : public ::testing::Test {
protected:
    // The fixture does not start the agent; each test calls Start itself, after registering any
    // extra certificates.
    Agent agent_;
    ProviderHandle provider_;
};

TEST_F(KspOpenKeyTest, NameChecksAndUnknownNames) {
    agent_.Start();
    NCRYPT_KEY_HANDLE key = 0;
    // A null output handle pointer and a null name are each invalid parameters.
    EXPECT_STATUS(T().OpenKey(provider_.get(), nullptr, kKeyName, 0, 0), NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().OpenKey(provider_.get(), &key, nullptr, 0, 0), NTE_INVALID_PARAMETER);

    // 130 characters do not fit 260 bytes with the terminator: refused before sending.
    const std::u16string tooLong(130, u'k');
    EXPECT_STATUS(OpenKey(provider_.get(), tooLong.c_str()).status, NTE_INVALID_PARAMETER);
    EXPECT_TRUE(agent_.cert.Calls().empty());

    // 129 characters travel; the agent knows no such certificate.
    const std::u16string longest(129, u'k');
    // As UTF-16 with a terminator, 129 characters take 129 × 2 + 2 = 260 bytes, exactly the limit,
    // while 130 would take 262.
    EXPECT_STATUS(OpenKey(provider_.get(), longest.c_str()).status, NTE_BAD_KEYSET);
    EXPECT_STATUS(OpenKey(provider_.get(), u"cert-\u00D1and\u00FA-2").status, NTE_BAD_KEYSET);
    // Names are compared exactly.
    EXPECT_STATUS(OpenKey(provider_.get(), u"CERT-\u00D1AND\u00DA-1").status, NTE_BAD_KEYSET);
    // Each name that passed the local checks reached the agent in order, recorded as a UTF-8
    // string converted from the UTF-16 input.
    EXPECT_EQ(agent_.cert.Calls(),
              (std::vector<std::string>{std::string(129, 'k'), "cert-\u00D1and\u00FA-2",
                                        "CERT-\u00D1AND\u00DA-1"}));
    // A provider handle that was never opened is refused before anything is sent.
    const std::size_t calls = agent_.cert.Calls().size();
    NCRYPT_KEY_HANDLE opened = 0;
    EXPECT_STATUS(T().OpenKey(0, &opened, kKeyName, 0, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(agent_.cert.Calls().size(), calls);
}

TEST_F(KspOpenKeyTest, UnreadableCertificateIsNoKeyset) {
    // The agent cannot make a public key of it and answers with an error.
    agent_.cert.Register("short", Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    // The certificate is registered before the agent starts serving requests.
    agent_.Start();
    // The agent's error for this certificate surfaces as NTE_BAD_KEYSET, the same status as an
    // unknown name.
    EXPECT_STATUS(OpenKey(provider_.get(), u"short").status, NTE_BAD_KEYSET);
}

TEST_F(KspOpenKeyTest, NoAgentMeansNoKeysetAndNoSignature) {
    agent_.Start();
    // The key is opened while the agent runs, so there is a live handle to use after the agent
    // stops.
    OpenResult opened = OpenKey(provider_.get());
    ASSERT_STATUS(opened.status, ERROR_SUCCESS);
    agent_.Stop();
    // The secret file is removed first so the check at the end can tell whether any call created
    // it again.
    std::filesystem::remove(SecretFilePath());

    // With no agent, a new open answers NTE_BAD_KEYSET, while signing and decryption through the
    // existing handle fail as internal errors.
    EXPECT_STATUS(OpenKey(provider_.get()).status, NTE_BAD_KEYSET);
    Bytes hash(32, 0x01);
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;
    EXPECT_STATUS(T().SignHash(provider_.get(), opened.key->Handle(), nullptr, hash.data(), 32,
                               signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
    EXPECT_STATUS(T().Decrypt(provider_.get(), opened.key->Handle(), signature.data(), 256, nullptr,
                              signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
                  NTE_INTERNAL_ERROR);
    // Without an agent the secret file is never touched.
    EXPECT_FALSE(std::filesystem::exists(SecretFilePath()));
}

}  // namespace
}  // namespace zentrika::test::ksp
