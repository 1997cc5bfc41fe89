/*
 * Tests CertificateImporter, which turns a record's public-part text into a store entry bound to
 * the Zentrika provider under the record's Id. PEM, wrapped Base64 without armour, and hex all
 * yield the same DER. Blank text throws InvalidState with a message naming the certificate. Text
 * that is not exactly one certificate throws a Format error. The failing cases never create the
 * store folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "platform/Error.h"
#include "tests/support/StoreTestSupport.h"

namespace zentrika::test {
namespace {

using agent::CertificateImporter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using CertificateImporterTest = UserStoreTest;

TEST_F(CertificateImporterTest, ImportsThePublicPartInEveryFormBoundUnderTheId) {
    // This is the reference DER that every accepted form must reproduce.
    const Bytes der = crypto::X509Certificate::FromPem(kCertDosPem).Der();
    const struct {
        const char* form;
        std::string text;
    } cases[] = {
        {"PEM", kCertDosPem},
        {"Base64 wrapped",
         [] {
             // The PEM body without its armour lines.
             const std::string pem = crypto::X509Certificate::FromPem(kCertDosPem).ToPem();
             // Skips the BEGIN line and stops before the END line, leaving the line-wrapped Base64
             // body.
             const auto begin = pem.find('\n') + 1;
             return pem.substr(begin, pem.find("-----END") - begin);
         }()},
        {"hexadecimal", crypto::HexUpper(der)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Dos is removed first so each form is imported fresh. An existing entry would keep the
        // previous form's binding.
        agent::CertUtil::RemoveCertificatesByThumbprints(std::vector<std::string>{kThumbprintDos});
        agent::CertificateWithPublicDto record;
        record.Id = std::string("id-") + c.form;
        record.PublicPart = c.text;
        const auto imported = CertificateImporter::ImportFromPublicPart(record);
        EXPECT_EQ(imported.Thumbprint(), kThumbprintDos);

        const auto stored = Store().FindBySha1(imported.Sha1Hash());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->Der(), der);
        const auto& binding = stored->GetKeyProviderInfo();
        ASSERT_TRUE(binding.has_value());
        // The container name is the record's Id, which differs per form, so the check proves this
        // import wrote the binding.
        EXPECT_EQ(binding->containerName, record.Id);
        EXPECT_EQ(binding->providerName, std::string(agent::kZentrikaKspProviderName));
    }
}

TEST_F(CertificateImporterTest, ABlankPublicPartNamesTheCertificate) {
    // An empty text and a whitespace-only text with CR LF are treated alike.
    for (const char* blank : {"", "  \r\n"}) {
        try {
            CertificateImporter::ImportPublicPart("cert-7", blank);
            FAIL() << "imported";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::InvalidState);
            EXPECT_EQ(error.message(),
                      "No se pudo obtener la parte pública del certificado cert-7.");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(StoreFolder()));
}

TEST_F(CertificateImporterTest, ATextThatIsNotOneCertificateImportsNothing) {
    const auto key = crypto::RsaPrivateKey::Generate(1024);
    // Two concatenated certificates, junk containing control bytes, and a PEM public key that is
    // not a certificate are all rejected. The generated key only supplies PEM text that is valid
    // but is not a certificate.
    for (const std::string& text : {std::string(kCertUnoPem) + kCertDosPem,
                                    std::string("basura \x01\x02"), key.PublicKey().ToPem()}) {
        try {
            CertificateImporter::ImportPublicPart("cert-8", text);
            ADD_FAILURE() << "imported";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Format);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(StoreFolder()));
}

}  // namespace
}  // namespace zentrika::test
