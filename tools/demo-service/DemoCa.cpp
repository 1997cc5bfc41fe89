#include "tools/demo-service/DemoCa.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace zentrika::demo {
namespace {

using Clock = std::chrono::system_clock;

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("certificate issuance failed: " + what);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Sixteen random bytes form a 128-bit serial. Clearing the top bit keeps the DER integer positive,
// and setting the lowest bit keeps the first byte nonzero; for example, a first byte of 0x80
// becomes 0x00 and then 0x01.
void SetSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) Fail("random serial");
    bytes[0] &= 0x7F;  // positive
    bytes[0] |= 0x01;  // no leading zero byte
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // BN_free does nothing on null, so this cleanup also serves when BN_bin2bn itself failed.
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) {
        BN_free(bn);
        Fail("serial");
    }
    BN_free(bn);
}

void SetValidity(X509* cert, Clock::time_point notBefore, Clock::time_point notAfter) {
    if (ASN1_TIME_set(X509_getm_notBefore(cert), Clock::to_time_t(notBefore)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert), Clock::to_time_t(notAfter)) == nullptr)
        Fail("validity");
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    // Empty values are skipped, so a subject without an organization simply has no O entry.
    if (value.empty()) return;
    // A length of -1 makes OpenSSL measure the string, and loc -1 with set 0 appends the entry as
    // a new RDN at the end.
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1)
        Fail(std::string("name entry ") + field);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer supplies the authority key identifier and the subject supplies the "hash" subject
    // key identifier; the self-signed CA passes itself as both.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) Fail("extension " + value);
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext adds a copy, so the extension is freed whether or not adding succeeded.
    X509_EXTENSION_free(ext);
    if (ok != 1) Fail("extension " + value);
}

X509Ptr NewCertificate(X509_NAME* subject, EVP_PKEY* publicKey, Clock::time_point notBefore,
                       Clock::time_point notAfter) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) Fail("new certificate");
    SetSerial(cert.get());
    SetValidity(cert.get(), notBefore, notAfter);
    if (X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_pubkey(cert.get(), publicKey) != 1)
        Fail("subject");
    return cert;
}

}  // namespace

DemoCa::DemoCa(crypto::RsaPrivateKey key, Clock::time_point now)
    : key_(std::move(key)), certificate_([&] {
          X509_NAME* name = X509_NAME_new();
          AddNameEntry(name, "C", "ES");
          AddNameEntry(name, "O", "Zentrika Demo");
          AddNameEntry(name, "CN", "Zentrika Demo CA");
          // Valid from 48 hours before now until 87,600 hours (ten 365-day years) after it.
          X509Ptr cert = NewCertificate(name, key_.get(), now - std::chrono::hours(48),
                                        now + std::chrono::hours(24 * 365 * 10));
          X509_NAME_free(name);
          if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
              Fail("issuer");
          // CA:TRUE and keyCertSign let this certificate sign the ones that Issue and
          // IssueLoopbackServer produce.
          AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
          AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
          AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
          if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) Fail("CA signature");
          // release stops X509Ptr from freeing the certificate once it has been handed to
          // X509Certificate.
          return crypto::X509Certificate(cert.release());
      }()) {}

crypto::X509Certificate DemoCa::Issue(const CertificateSubject& subject,
                                      const crypto::RsaPublicKey& subjectKey,
                                      Clock::time_point notBefore,
                                      Clock::time_point notAfter) const {
    X509_NAME* name = X509_NAME_new();
    AddNameEntry(name, "C", "ES");
    AddNameEntry(name, "O", subject.organization);
    AddNameEntry(name, "CN", subject.commonName);
    X509Ptr cert;
    // NewCertificate can throw through Fail, so the name is freed on that path before rethrowing.
    try {
        cert = NewCertificate(name, subjectKey.get(), notBefore, notAfter);
    } catch (...) {
        X509_NAME_free(name);
        throw;
    }
    X509_NAME_free(name);
    X509* issuer = certificate_.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) Fail("issuer");
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage,
                 "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "clientAuth,emailProtection");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    // keyid:always makes OpenSSL fail rather than leave out the identifier when the issuer's key
    // identifier cannot be found; the CA has one from its "hash" extension.
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    if (!subject.email.empty())
        AddExtension(cert.get(), issuer, NID_subject_alt_name, "email:" + subject.email);
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) Fail("signature");
    return crypto::X509Certificate(cert.release());
}

crypto::X509Certificate DemoCa::IssueLoopbackServer(const crypto::RsaPublicKey& serverKey,
                                                    Clock::time_point notBefore,
                                                    Clock::time_point notAfter) const {
    X509_NAME* name = X509_NAME_new();
    AddNameEntry(name, "O", "Zentrika Demo");
    AddNameEntry(name, "CN", "localhost");
    X509Ptr cert;
    try {
        cert = NewCertificate(name, serverKey.get(), notBefore, notAfter);
    } catch (...) {
        X509_NAME_free(name);
        throw;
    }
    X509_NAME_free(name);
    X509* issuer = certificate_.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) Fail("issuer");
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), issuer, NID_subject_alt_name,
                 "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) Fail("signature");
    return crypto::X509Certificate(cert.release());
}

// ASN1_TIME_to_tm fills in UTC fields, so timegm rather than mktime converts them, without
// applying the local time zone.
Clock::time_point NotAfter(const crypto::X509Certificate& certificate) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &parts) != 1) Fail("notAfter");
    return Clock::from_time_t(timegm(&parts));
}

}  // namespace zentrika::demo
