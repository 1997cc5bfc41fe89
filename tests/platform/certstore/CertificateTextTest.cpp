/*
 * Tests for ParseCertificateText, all built from the DER of the fixture certificate kCertUnoPem.
 * The first test feeds that one certificate as PEM, Base64 and hexadecimal, with varied line ends,
 * wrapping and surrounding text. It expects every form to give the same thumbprint. The second
 * test feeds empty, damaged, multiple and non-certificate inputs, and expects each to throw a
 * Format error carrying an exact Spanish message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Error.h"
#include "platform/certstore/CertificateText.h"
#include "tests/support/StoreTestSupport.h"

namespace zentrika::test {
namespace {

// DER bytes of the fixture certificate: every Base64 and hexadecimal case below encodes these same
// bytes.
Bytes UnoDer() {
    return crypto::X509Certificate::FromPem(kCertUnoPem).Der();
}

// Splits text into lines of `width` characters and ends every line with `eol`, the last one
// included; for example, 130 characters at width 64 give lines of 64, 64 and 2, each followed by
// `eol`.
std::string Wrapped(const std::string& text, std::size_t width, const char* eol) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
    return out;
}

std::string Lower(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values, which it does not accept.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // matched again; "a\nb" with "\n" to "\r\n" replaces at index 1 and resumes at 1 + 2 = 3, past
    // the new "\r\n".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(CertificateTextTest, ReadsOneCertificateInEachForm) {
    const std::string base64 = crypto::Base64Encode(UnoDer());
    const std::string hex = crypto::HexUpper(UnoDer());
    const struct {
        const char* form;
        std::string text;
    } cases[] = {
        {"PEM", kCertUnoPem},
        {"PEM with CRLF line ends", ReplaceAll(kCertUnoPem, "\n", "\r\n")},
        {"PEM with explanatory text",
         std::string("Certificado de prueba\n") + kCertUnoPem + "fin\n"},
        {"Base64 on one line", base64},
        {"Base64 wrapped at 64 with CRLF", Wrapped(base64, 64, "\r\n")},
        {"Base64 with surrounding space", "  \n" + base64 + "\n\t"},
        {"hexadecimal upper case", hex},
        {"hexadecimal lower case wrapped", Wrapped(Lower(hex), 32, "\n")},
    };
    for (const auto& c : cases) {
        // Labels any failure with the form being read, since all cases share one loop.
        SCOPED_TRACE(c.form);
        // Equal thumbprints show that every form decodes to the same certificate bytes.
        EXPECT_EQ(platform::ParseCertificateText(c.text).Thumbprint(), kThumbprintUno);
    }
}

// Each case must throw an Error of kind Format whose message matches exactly; returning normally
// is a failure.
TEST(CertificateTextTest, RefusesAnythingButExactlyOneCertificate) {
    const std::string base64 = crypto::Base64Encode(UnoDer());
    Bytes twoDer = UnoDer();
    const Bytes dos = crypto::X509Certificate::FromPem(kCertDosPem).Der();
    // Two certificates back to back in one DER buffer; its Base64 form is expected to be refused
    // as unreadable rather than read as the first certificate.
    twoDer.insert(twoDer.end(), dos.begin(), dos.end());
    const Bytes uno = UnoDer();
    // Drops the last 10 bytes of the DER, so its hexadecimal form is well formed but the
    // certificate is incomplete.
    const Bytes truncated(uno.begin(), uno.end() - 10);
    // The key only supplies PEM blocks of other types (PKCS#1 private key, public key) to mix with
    // or stand in for a certificate.
    const auto key = crypto::RsaPrivateKey::Generate(1024);
    const auto privatePem = key.ToPkcs1Pem();
    const std::string privateKeyPem(privatePem.begin(), privatePem.end());

    const std::string unreadable =
        "El texto no es un certificado X.509 válido (se admite PEM, Base64 o hexadecimal).";
    const std::string severalBlocks =
        "El texto contiene más de un bloque PEM; se esperaba un único certificado.";
    const std::string notCertificate = "El bloque PEM no contiene un certificado X.509.";
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty", "", "El texto del certificado está vacío."},
        {"white space", " \r\n\t ", "El texto del certificado está vacío."},
        {"two PEM certificates", std::string(kCertUnoPem) + kCertDosPem, severalBlocks},
        {"certificate and key", std::string(kCertUnoPem) + privateKeyPem, severalBlocks},
        {"key and certificate", privateKeyPem + kCertUnoPem, severalBlocks},
        {"public key PEM", key.PublicKey().ToPem(), notCertificate},
        {"private key PEM", privateKeyPem, notCertificate},
        {"trusted certificate PEM",
         ReplaceAll(kCertUnoPem, " CERTIFICATE-----", " TRUSTED CERTIFICATE-----"), notCertificate},
        {"PEM with a damaged body", ReplaceAll(kCertUnoPem, "MIID", "MIIE"), unreadable},
        {"PEM without its end line", std::string(kCertUnoPem).substr(0, 200), unreadable},
        {"garbage", "hola, esto no es un certificado", unreadable},
        {"two certificates in Base64", crypto::Base64Encode(twoDer), unreadable},
        {"truncated hexadecimal", crypto::HexUpper(truncated), unreadable},
        {"odd hexadecimal", crypto::HexUpper(UnoDer()) + "0", unreadable},
        {"Base64 cut short", base64.substr(0, base64.size() - 1), unreadable},
        {"Base64 of something else", crypto::Base64Encode(AsBytes("texto cualquiera")), unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            platform::ParseCertificateText(c.text);
            // Reached only when the parse returned; an exception of any type other than Error
            // escapes the try and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Format);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace zentrika::test
