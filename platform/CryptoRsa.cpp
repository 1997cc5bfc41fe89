// RSA keys over OpenSSL: import and export, public-key encryption and verification, and the
// private-key operations without kept blinding factors (CryptoRsaBlinding.cpp has those).

#include "platform/Crypto.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/CryptoOpenSsl.h"
#include "platform/Error.h"

namespace zentrika::crypto {

using namespace openssl;

namespace {

void ApplySignaturePadding(EVP_PKEY_CTX* ctx, HashAlgorithm algorithm, SignaturePadding padding) {
    if (padding.scheme == SignaturePadding::Scheme::Pss) {
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), "PSS padding");
        Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, padding.pssSaltLength), "PSS salt length");
        Check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, Md(algorithm)), "PSS MGF1");
    } else {
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), "PKCS#1 padding");
    }
    // Needed so that PKCS#1 v1.5 wraps the digest in its DigestInfo.
    Check(EVP_PKEY_CTX_set_signature_md(ctx, Md(algorithm)), "Signature digest");
}

void ApplyEncryptionPadding(EVP_PKEY_CTX* ctx, const EncryptionPadding& padding) {
    if (padding.scheme == EncryptionPadding::Scheme::Oaep) {
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), "OAEP padding");
        Check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, Md(padding.oaepHash)), "OAEP digest");
        Check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, Md(padding.oaepHash)), "OAEP MGF1");
        if (!padding.oaepLabel.empty()) {
            // The context takes ownership of a copy made with OpenSSL's allocator.
            void* label = OPENSSL_memdup(padding.oaepLabel.data(), padding.oaepLabel.size());
            if (label == nullptr) throw std::bad_alloc();
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, ToInt(padding.oaepLabel.size())) <=
                0) {
                OPENSSL_free(label);
                Fail("OAEP label");
            }
        }
    } else {
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), "PKCS#1 padding");
    }
}

}  // namespace

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

// ---- RsaPublicKey ----

RsaPublicKey::RsaPublicKey(EvpPkeyPtr key) : key_(std::move(key)) {
    if (!key_ || !IsRsa(key_.get())) throw Error::NotSupported("The key is not an RSA key");
}

RsaPublicKey RsaPublicKey::FromComponents(ByteView modulus, ByteView exponent) {
    if (modulus.empty() || exponent.empty()) throw Error::Argument("modulus", "Empty RSA component");
    BnPtr n(BN_bin2bn(modulus.data(), ToInt(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent.data(), ToInt(exponent.size()), nullptr));
    if (!n || !e) Fail("Out of memory");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) Fail("Out of memory");
    OSSL_PARAM* params = nullptr;
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) <= 0 ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) <= 0 ||
        (params = OSSL_PARAM_BLD_to_param(bld)) == nullptr) {
        OSSL_PARAM_BLD_free(bld);
        Fail("Cannot build the RSA key");
    }
    OSSL_PARAM_BLD_free(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    OSSL_PARAM_free(params);
    if (!ok) Fail("Cannot build the RSA key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

RsaPublicKey RsaPublicKey::FromSubjectPublicKeyInfo(ByteView der) {
    const unsigned char* p = Ptr(der);
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, ToInt(der.size()));
    if (key == nullptr) Fail("Invalid public key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

RsaPublicKey RsaPublicKey::FromPem(std::string_view pem) {
    BioPtr bio = MemoryBio(pem);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) Fail("Invalid public key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

Bytes RsaPublicKey::Modulus() const { return PkeyBn(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
Bytes RsaPublicKey::Exponent() const { return PkeyBn(key_.get(), OSSL_PKEY_PARAM_RSA_E); }
int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }
std::size_t RsaPublicKey::Size() const {
    return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

Bytes RsaPublicKey::SubjectPublicKeyInfo() const {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) Fail("Cannot encode the public key");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string RsaPublicKey::ToPem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) <= 0) Fail("Cannot encode the key");
    return BioText(bio.get());
}

bool RsaPublicKey::VerifyHash(ByteView hash, ByteView signature, HashAlgorithm algorithm,
                              SignaturePadding padding) const {
    PkeyCtx ctx = NewCtx(key_.get());
    Check(EVP_PKEY_verify_init(ctx.get()), "Verify init failed");
    ApplySignaturePadding(ctx.get(), algorithm, padding);
    const int rc = EVP_PKEY_verify(ctx.get(), Ptr(signature), signature.size(), Ptr(hash),
                                   hash.size());
    ERR_clear_error();
    return rc == 1;
}

Bytes RsaPublicKey::Encrypt(ByteView plaintext, EncryptionPadding padding) const {
    PkeyCtx ctx = NewCtx(key_.get());
    Check(EVP_PKEY_encrypt_init(ctx.get()), "Encrypt init failed");
    ApplyEncryptionPadding(ctx.get(), padding);
    std::size_t len = 0;
    Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, Ptr(plaintext), plaintext.size()),
          "RSA encryption failed");
    Bytes out(len);
    Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, Ptr(plaintext), plaintext.size()),
          "RSA encryption failed");
    out.resize(len);
    return out;
}

// ---- RsaPrivateKey ----

RsaPrivateKey::RsaPrivateKey(EvpPkeyPtr key) : key_(std::move(key)) {
    if (!key_ || !IsRsa(key_.get())) throw Error::NotSupported("The key is not an RSA key");
}

RsaPrivateKey RsaPrivateKey::Generate(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key == nullptr) Fail("RSA key generation failed");
    return RsaPrivateKey(EvpPkeyPtr(key));
}

// The private key objects are built from the RSAPrivateKey structure by OpenSSL's ASN.1
// reader, which puts the numbers straight into big numbers that are cleared when freed. The
// generic key decoder is not used for them: it passes the encoding through buffers of its own
// that it frees without clearing, leaving the primes in the heap.
RsaPrivateKey RsaPrivateKey::FromPkcs1Der(ByteView der) {
    const unsigned char* p = Ptr(der);
    // The RSA structure is the one reader that takes the encoding without copying it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, ToInt(der.size()));
    if (rsa == nullptr || p != Ptr(der) + der.size()) {
        RSA_free(rsa);
        Fail("Invalid RSA private key");
    }
    EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        Fail("Out of memory");
    }
#pragma GCC diagnostic pop
    return RsaPrivateKey(std::move(key));
}

RsaPrivateKey RsaPrivateKey::FromPkcs8Der(ByteView der) {
    const unsigned char* p = Ptr(der);
    // Freeing the structure clears the inner key's encoding.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, ToInt(der.size())), &PKCS8_PRIV_KEY_INFO_free);
    if (!info || p != Ptr(der) + der.size()) Fail("Invalid PKCS#8 private key");
    const unsigned char* inner = nullptr;
    int innerLength = 0;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OBJECT* oid = nullptr;
    if (PKCS8_pkey_get0(nullptr, &inner, &innerLength, &algorithm, info.get()) != 1 ||
        innerLength <= 0) {
        Fail("Invalid PKCS#8 private key");
    }
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(oid) != NID_rsaEncryption) {
        throw Error::NotSupported("The key is not an RSA key");
    }
    try {
        return FromPkcs1Der(ByteView(inner, static_cast<std::size_t>(innerLength)));
    } catch (const Error&) {
        Fail("Invalid PKCS#8 private key");
    }
}

namespace {

// One PEM block read into OpenSSL's secure memory, which is cleared when freed.
struct SecurePemBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    SecurePemBlock() = default;
    SecurePemBlock(const SecurePemBlock&) = delete;
    SecurePemBlock& operator=(const SecurePemBlock&) = delete;
    ~SecurePemBlock() { Release(); }

    bool Read(BIO* bio) {
        Release();
        const int ok = PEM_read_bio_ex(bio, &name, &header, &data, &length, PEM_FLAG_SECURE);
        ERR_clear_error();
        return ok == 1 && length > 0;
    }
    void Release() noexcept {
        OPENSSL_secure_clear_free(name, name != nullptr ? std::strlen(name) : 0);
        OPENSSL_secure_clear_free(header, header != nullptr ? std::strlen(header) : 0);
        OPENSSL_secure_clear_free(data, length > 0 ? static_cast<std::size_t>(length) : 0);
        name = header = nullptr;
        data = nullptr;
        length = 0;
    }
};

}  // namespace

RsaPrivateKey RsaPrivateKey::FromPem(std::string_view pem) {
    BioPtr bio = MemoryBio(pem);
    SecurePemBlock block;
    // The first private key block; other blocks (a certificate) are passed over.
    while (block.Read(bio.get())) {
        const std::string_view label(block.name);
        if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY") continue;
        // An encrypted block ("Proc-Type: 4,ENCRYPTED" and its cipher) carries no usable key.
        if (block.header != nullptr && *block.header != 0) break;
        const ByteView der(block.data, static_cast<std::size_t>(block.length));
        return label == "PRIVATE KEY" ? FromPkcs8Der(der) : FromPkcs1Der(der);
    }
    Fail("Invalid PEM private key");
}

SecureBytes RsaPrivateKey::ToPkcs8Der() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
    if (info == nullptr) Fail("Cannot encode the private key");
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (len <= 0) Fail("Cannot encode the private key");
    SecureBytes out(der, der + len);
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    return out;
}

SecureBytes RsaPrivateKey::ToPkcs1Pem() const {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) Fail("Out of memory");
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) <= 0) {
        Fail("Cannot encode the private key");
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return SecureBytes(data, data + len);
}

RsaPublicKey RsaPrivateKey::PublicKey() const {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) Fail("Cannot encode the public key");
    Bytes spki(der, der + len);
    OPENSSL_free(der);
    return RsaPublicKey::FromSubjectPublicKeyInfo(spki);
}

int RsaPrivateKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }
std::size_t RsaPrivateKey::Size() const {
    return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

Bytes RsaPrivateKey::SignHash(ByteView hash, HashAlgorithm algorithm,
                              SignaturePadding padding) const {
    if (hash.size() != DigestLength(algorithm)) {
        throw Error::Argument("hash", "Hash length does not match the algorithm");
    }
    PkeyCtx ctx = NewCtx(key_.get());
    Check(EVP_PKEY_sign_init(ctx.get()), "Sign init failed");
    ApplySignaturePadding(ctx.get(), algorithm, padding);
    std::size_t len = 0;
    Check(EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()), "RSA sign failed");
    Bytes out(len);
    Check(EVP_PKEY_sign(ctx.get(), out.data(), &len, hash.data(), hash.size()), "RSA sign failed");
    out.resize(len);
    return out;
}

SecureBytes RsaPrivateKey::Decrypt(ByteView ciphertext, EncryptionPadding padding) const {
    PkeyCtx ctx = NewCtx(key_.get());
    Check(EVP_PKEY_decrypt_init(ctx.get()), "Decrypt init failed");
    ApplyEncryptionPadding(ctx.get(), padding);
    if (padding.scheme == EncryptionPadding::Scheme::Pkcs1v15) {
        // Report a bad padding as a failure instead of OpenSSL's implicit-rejection output.
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    }
    std::size_t len = 0;
    Check(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, Ptr(ciphertext), ciphertext.size()),
          "RSA decryption failed");
    SecureBytes out(len);
    Check(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, Ptr(ciphertext), ciphertext.size()),
          "RSA decryption failed");
    out.resize(len);
    return out;
}

}  // namespace zentrika::crypto
