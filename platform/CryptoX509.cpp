// X.509 certificates over OpenSSL: reading DER and PEM, the names, the thumbprint, the RSA key.

#include "platform/Crypto.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/CryptoOpenSsl.h"
#include "platform/Error.h"

namespace zentrika::crypto {

using namespace openssl;

// Frees the certificate, releasing the reference X509Certificate holds.
void X509Deleter::operator()(X509* cert) const noexcept { X509_free(cert); }

// ---- X509Certificate ----

X509Certificate::X509Certificate(X509* cert) : cert_(cert, X509Deleter{}) {
    if (cert == nullptr) Fail("Invalid certificate");
}

X509Certificate X509Certificate::FromDer(ByteView der) {
    const unsigned char* p = Ptr(der);
    X509* cert = d2i_X509(nullptr, &p, ToInt(der.size()));
    if (cert == nullptr) Fail("Invalid certificate");
    // d2i_X509 moves `p` past the bytes it parsed, so extra bytes after the certificate leave `p`
    // short of the end. The certificate is not yet owned at this point, hence the explicit free.
    if (p != Ptr(der) + der.size()) {
        X509_free(cert);
        Fail("Invalid certificate: trailing data");
    }
    return X509Certificate(cert);
}

X509Certificate X509Certificate::FromPem(std::string_view pem) {
    BioPtr bio = MemoryBio(pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) Fail("Invalid certificate");
    // The certificate is wrapped before the second read, so a failure below still frees it.
    X509Certificate result(cert);
    // Exactly one certificate: a second PEM block of any kind is refused.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading one more block of any kind detects a second block. The buffers are freed whatever
    // the outcome.
    const int more = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // At the end of the data the read fails as expected, and this clears the error it queued.
    ERR_clear_error();
    if (more > 0) Fail("More than one PEM block");
    return result;
}

Bytes X509Certificate::Der() const {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert_.get(), &der);
    if (len <= 0) Fail("Cannot encode the certificate");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string X509Certificate::ToPem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) <= 0) Fail("Cannot encode");
    return BioText(bio.get());
}

std::string X509Certificate::Thumbprint() const {
    // Uppercase hex of the SHA-1 of the DER encoding: 40 characters.
    return HexUpper(Digest(HashAlgorithm::Sha1, Der()));
}

static std::string NameText(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) Fail("Out of memory");
    // RFC 2253 layout, but bytes with the high bit set are printed as they are rather than
    // escaped.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

std::string X509Certificate::Subject() const {
    return NameText(X509_get_subject_name(cert_.get()));
}
std::string X509Certificate::Issuer() const {
    return NameText(X509_get_issuer_name(cert_.get()));
}

bool X509Certificate::HasRsaKey() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    return key != nullptr && IsRsa(key);
}

RsaPublicKey X509Certificate::PublicKey() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    if (key == nullptr || !IsRsa(key)) throw Error::NotSupported("The certificate key is not RSA");
    // X509_get0_pubkey does not pass on ownership. The added reference becomes the one the
    // returned key owns, while the certificate keeps its own.
    EVP_PKEY_up_ref(key);
    return RsaPublicKey(EvpPkeyPtr(key));
}

}  // namespace zentrika::crypto
