/*
 * Makes self-signed X.509 certificates in DER form for tests, either from a given RSA key or from
 * a freshly generated P-256 key. Require turns each failed OpenSSL step into a runtime_error that
 * names the step. The unique_ptr deleters free the certificate and the key on every path,
 * including throws.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace zentrika::test {
namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("Test certificate: ") + what);
}

Bytes SelfSign(EVP_PKEY* key, const std::string& commonName) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    Require(cert != nullptr, "X509_new");
    // The value is zero-based, so 2 means an X.509 v3 certificate.
    Require(X509_set_version(cert.get(), 2) == 1, "version");
    // Every certificate made here has serial number 1.
    Require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    // Validity runs from one minute before now to one day after, so a check made at once passes.
    Require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
    Require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    Require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1,
            "subject");
    // The issuer is set to the subject name, which together with signing by the same key makes it
    // self-signed.
    Require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    Require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "sign");
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer; it is copied into out and freed with
    // OPENSSL_free.
    const int length = i2d_X509(cert.get(), &der);
    Require(length > 0, "encode");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

Bytes MakeSelfSignedCertificate(const crypto::RsaPrivateKey& key, const std::string& commonName) {
    return SelfSign(key.get(), commonName);
}

Bytes MakeEcCertificate(const std::string& commonName) {
    // A new key is made on every call, so two certificates never share one.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "EC key");
    return SelfSign(key.get(), commonName);
}

}  // namespace zentrika::test
