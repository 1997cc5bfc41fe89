/*
 * Reads a certificate's subject, issuer and serial number as DER, and its subject common name as
 * UTF-8, copying each out of a buffer OpenSSL allocates and freeing that buffer.
 */
#include "platform/certstore/CertificateFields.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// Encode works like OpenSSL's i2d functions: given a null output pointer, it allocates a buffer,
// writes the DER into it and returns the length, or a negative value on failure.
template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes Encoded(const T* item, const char* what) {
    unsigned char* out = nullptr;
    // A missing item counts as a failed encoding, with length -1; a length of zero is refused too.
    const int length = item == nullptr ? -1 : Encode(item, &out);
    if (length <= 0) throw Error::Cryptographic(std::string("cannot encode the certificate's ") + what);
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// These wrappers give the i2d functions the exact signature the template parameter takes.
int EncodeName(const X509_NAME* name, unsigned char** out) { return i2d_X509_NAME(name, out); }
int EncodeInteger(const ASN1_INTEGER* number, unsigned char** out) {
    return i2d_ASN1_INTEGER(number, out);
}

}  // namespace

Bytes SubjectNameDer(const crypto::X509Certificate& certificate) {
    return Encoded<X509_NAME, EncodeName>(X509_get_subject_name(certificate.get()), "subject");
}

Bytes IssuerNameDer(const crypto::X509Certificate& certificate) {
    return Encoded<X509_NAME, EncodeName>(X509_get_issuer_name(certificate.get()), "issuer");
}

Bytes SerialNumberDer(const crypto::X509Certificate& certificate) {
    return Encoded<ASN1_INTEGER, EncodeInteger>(X509_get0_serialNumber(certificate.get()),
                                                "serial number");
}

std::optional<std::string> SubjectCommonName(const crypto::X509Certificate& certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (subject == nullptr) return std::nullopt;
    // The search starts after index -1, that is, at the first entry; the loop keeps the last
    // commonName entry when the subject has several.
    int index = -1, last = -1;
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
    if (last < 0) return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    // A value that cannot be converted yields no name instead of an error.
    if (length < 0) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

}  // namespace zentrika::platform
