/*
 * Checks PublicBlobOf, which turns a DER certificate into a blob holding its RSA public key, and
 * PublicBlobCache. The cache's BlobFor must always answer exactly what PublicBlobOf would for the
 * same bytes. Non-RSA certificates fail with NotSupported, and that failure recurs on every
 * request.
 */
#include <gtest/gtest.h>

#include "platform/Endian.h"
#include "platform/Error.h"
#include "server/PublicBlobCache.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/server/TestServices.h"

namespace zentrika::server {
namespace {

TEST(PublicBlobTest, Rsa2048CertificateGivesThe283ByteBlob) {
    const auto& material = test::SharedKeyMaterial();
    const Bytes blob = PublicBlobOf(material.certificate);
    ASSERT_EQ(blob.size(), 283u);
    // 283 bytes are a 24-byte header of six little-endian words, the 3-byte exponent 65537 and the
    // 256-byte modulus. The header holds the bit length 2048 and the byte counts 3 and 256.
    const std::uint32_t header[6] = {0x31415352, 2048, 3, 256, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(LoadU32LE(blob.data() + 4 * i), header[i]) << i;
    EXPECT_EQ(Bytes(blob.begin() + 24, blob.begin() + 27), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(Bytes(blob.begin() + 27, blob.end()), material.key.PublicKey().Modulus());
}

TEST(PublicBlobTest, NonRsaOrDamagedCertificateFails) {
    try {
        PublicBlobOf(test::MakeEcCertificate());
        FAIL() << "an EC certificate gave a blob";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::NotSupported);
    }
    Bytes damaged = test::SharedKeyMaterial().certificate;
    damaged.resize(damaged.size() / 2);
    EXPECT_THROW(PublicBlobOf(damaged), Error);
}

// Whatever the capacity and the order of the requests, a remembered blob is the one a fresh
// parse of the same certificate gives; two keys show that no certificate gets another's blob.
TEST(PublicBlobCacheTest, EveryAnswerEqualsAFreshParseOfTheSameCertificate) {
    const auto& shared = test::SharedKeyMaterial();
    const Bytes other = test::MakeSelfSignedCertificate(crypto::RsaPrivateKey::Generate(2048));
    const Bytes sameKeyOtherName = test::MakeSelfSignedCertificate(shared.key, "Otro nombre");
    // sameKeyOtherName carries the shared key inside different certificate bytes. Repeats come
    // back after other certificates in between, across capacities down to 0.
    const Bytes* order[] = {&shared.certificate, &other, &shared.certificate, &sameKeyOtherName,
                            &other, &other, &shared.certificate};
    for (const std::size_t capacity : {0, 1, 2, 64}) {
        PublicBlobCache cache(capacity);
        for (const Bytes* der : order) {
            EXPECT_EQ(cache.BlobFor(*der), PublicBlobOf(*der)) << capacity;
        }
    }
}

TEST(PublicBlobCacheTest, ACertificateThatFailsFailsEveryTime) {
    PublicBlobCache cache;
    const Bytes ec = test::MakeEcCertificate();
    // Asking twice shows that the failure is raised again instead of being remembered as some
    // result.
    for (int round = 0; round < 2; ++round) {
        try {
            cache.BlobFor(ec);
            FAIL() << "an EC certificate gave a blob";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::NotSupported);
        }
    }
}

}  // namespace
}  // namespace zentrika::server
