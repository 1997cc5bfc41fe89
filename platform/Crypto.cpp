/*
 * Wraps OpenSSL 3 for the program's cryptography: digests, random bytes, AES-CBC and AES-GCM,
 * PBKDF2, RSA public and private keys, a shared cache of RSA blinding factors, X.509 certificates,
 * and hexadecimal, Base64 and DER helpers. Each OpenSSL object is held by a unique_ptr with its
 * own deleter, so it is freed on every path, thrown exceptions included. Library failures go
 * through Fail, which empties OpenSSL's error queue and throws Error::Cryptographic, while bad
 * lengths or arguments throw Error::Argument. The blinded RSA overloads take an RsaBlindings
 * shared between calls, which lends out at most one pair per caller and takes it back after a
 * successful operation.
 */
#include "platform/Crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

// These deleters let unique_ptr release each OpenSSL object on return and on every throw.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Emptying the queue keeps errors left by this failure from being reported later against an
// unrelated OpenSSL call on the same thread.
[[noreturn]] void Fail(const std::string& what) {
    ERR_clear_error();
    throw Error::Cryptographic(what);
}

// OpenSSL returns 1 on success and 0 or a negative value on failure; both of the latter are
// treated as failure.
void Check(int ok, const char* what) {
    if (ok <= 0) Fail(what);
}

// Maps the enumeration to OpenSSL's static digest objects, which need no freeing.
const EVP_MD* Md(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha1: return EVP_sha1();
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    // A value outside the four enumerators falls back to SHA-256.
    return EVP_sha256();
}

// OpenSSL takes many lengths as int; a size above INT_MAX throws instead of being silently
// truncated.
int ToInt(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) Fail("Buffer too large");
    return static_cast<int>(size);
}

// OpenSSL rejects null pointers even for empty input.
const unsigned char* Ptr(ByteView v) {
    // The byte only supplies an address; with a size of zero it is never read.
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

// The BIO reads the caller's text in place without copying it, so the text must outlive the BIO.
BioPtr MemoryBio(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), ToInt(text.size())));
    if (!bio) Fail("Out of memory");
    return bio;
}

// The pointer refers to the BIO's own storage, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Minimal big-endian bytes without leading zeros, so an exponent of 65537 gives the three bytes 01
// 00 01, and zero gives an empty vector.
Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The caller owns the BIGNUM that get_bn_param allocates; it is wrapped before the conversion so
// it is freed even if BnBytes throws.
Bytes PkeyBn(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &raw), "Cannot read the RSA key");
    BnPtr bn(raw);
    return BnBytes(bn.get());
}

// Keys typed RSA-PSS are accepted as RSA keys too.
bool IsRsa(EVP_PKEY* key) {
    const int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
}

// Uses the default library context and property query.
PkeyCtx NewCtx(EVP_PKEY* key) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) Fail("Out of memory");
    return ctx;
}

// In PSS, MGF1 uses the same hash as the message digest, and the salt length is passed to OpenSSL
// unchanged.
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

// In OAEP, both the label digest and MGF1 use oaepHash. An empty label sets nothing, leaving
// OpenSSL's default empty label.
void ApplyEncryptionPadding(EVP_PKEY_CTX* ctx, const EncryptionPadding& padding) {
    if (padding.scheme == EncryptionPadding::Scheme::Oaep) {
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), "OAEP padding");
        Check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, Md(padding.oaepHash)), "OAEP digest");
        Check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, Md(padding.oaepHash)), "OAEP MGF1");
        if (!padding.oaepLabel.empty()) {
            // The context takes ownership of a copy made with OpenSSL's allocator.
            void* label = OPENSSL_memdup(padding.oaepLabel.data(), padding.oaepLabel.size());
            // An allocation failure is reported as std::bad_alloc, not as a cryptographic error.
            if (label == nullptr) throw std::bad_alloc();
            // Ownership of the label passes to the context only on success, so on failure it is
            // still ours to free.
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

// Requires an exact length and names the offending argument in the thrown Error::Argument.
void CheckKey(ByteView key, std::size_t expected, const char* name) {
    if (key.size() != expected) {
        throw Error::Argument(name, std::string("Invalid key length for ") + name);
    }
}

// The key length alone picks the AES-GCM variant: 16, 24 or 32 bytes; any other length is refused.
const EVP_CIPHER* GcmCipher(std::size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: throw Error::Argument("key", "Invalid AES key length");
    }
}

}  // namespace

// 20, 32, 48 or 64 bytes for SHA-1, SHA-256, SHA-384 and SHA-512.
std::size_t DigestLength(HashAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(Md(algorithm)));
}

// The four lengths differ, so at most one algorithm matches: 48 gives Sha384, and 28 gives
// nullopt.
std::optional<HashAlgorithm> HashAlgorithmForDigestLength(std::size_t length) {
    for (const HashAlgorithm algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256,
                                          HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
        if (DigestLength(algorithm) == length) return algorithm;
    }
    return std::nullopt;
}

// An empty span returns before RAND_bytes is called.
void RandomFill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    Check(RAND_bytes(out.data(), ToInt(out.size())), "Random generator failed");
}

SecureBytes RandomBytes(std::size_t count) {
    SecureBytes out(count);
    RandomFill(out);
    return out;
}

// The output is sized up front to the digest length, so len is not needed to trim it.
Bytes Digest(HashAlgorithm algorithm, ByteView data) {
    Bytes out(DigestLength(algorithm));
    unsigned int len = 0;
    Check(EVP_Digest(Ptr(data), data.size(), out.data(), &len, Md(algorithm), nullptr),
          "Digest failed");
    return out;
}

// CRYPTO_memcmp takes the same time whatever the bytes hold, but a length mismatch returns early,
// so lengths are not hidden.
bool ConstantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// AES-256-CBC with OpenSSL's default PKCS#7 padding. The 16 extra bytes leave room for the padding
// block: 16 bytes of plaintext give 32 bytes of ciphertext, and empty plaintext gives 16.
Bytes AesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    CheckKey(key, 32, "key");
    CheckKey(iv, 16, "iv");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()),
          "AES-CBC init failed");
    Bytes out(plaintext.size() + 16);
    int len1 = 0, len2 = 0;
    Check(EVP_EncryptUpdate(ctx.get(), out.data(), &len1, Ptr(plaintext), ToInt(plaintext.size())),
          "AES-CBC encryption failed");
    Check(EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2), "AES-CBC encryption failed");
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

SecureBytes AesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    CheckKey(key, 32, "key");
    CheckKey(iv, 16, "iv");
    // CBC ciphertext is a whole number of 16-byte blocks; anything else is refused before OpenSSL
    // sees it.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) Fail("Invalid ciphertext length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()),
          "AES-CBC init failed");
    // Update may hold back the last block until Final, and Final strips the padding, so the buffer
    // is sized generously and trimmed afterwards.
    SecureBytes out(ciphertext.size() + 16);
    int len1 = 0, len2 = 0;
    Check(EVP_DecryptUpdate(ctx.get(), out.data(), &len1, ciphertext.data(),
                            ToInt(ciphertext.size())),
          "AES-CBC decryption failed");
    // Final checks and removes the padding; a bad key or IV usually shows up here as a padding
    // failure.
    Check(EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2), "Padding is invalid");
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

// The cipher is set first, then the nonce length, then the key and nonce, because the length must
// be known before the nonce is loaded. Any non-empty nonce length is accepted. The tag is always
// 16 bytes.
GcmSealed AesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    const EVP_CIPHER* cipher = GcmCipher(key.size());
    if (nonce.empty()) throw Error::Argument("nonce", "Invalid nonce length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), "AES-GCM init");
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ToInt(nonce.size()), nullptr),
          "AES-GCM nonce length");
    Check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()),
          "AES-GCM init");
    int len = 0;
    if (!aad.empty()) {
        // A null output pointer makes this Update feed associated data only.
        Check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), ToInt(aad.size())),
              "AES-GCM associated data");
    }
    GcmSealed sealed;
    // GCM is a stream mode, so the ciphertext is exactly as long as the plaintext and Final writes
    // no bytes. outLen stays 0 for empty plaintext, which keeps the Final pointer in bounds.
    sealed.ciphertext.resize(plaintext.size());
    int outLen = 0;
    if (!plaintext.empty()) {
        Check(EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &outLen, plaintext.data(),
                                ToInt(plaintext.size())),
              "AES-GCM encryption");
    }
    int finalLen = 0;
    Check(EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + outLen, &finalLen),
          "AES-GCM encryption");
    sealed.tag.resize(16);
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()),
          "AES-GCM tag");
    return sealed;
}

// Accepts tags of 12 to 16 bytes; shorter truncated tags are refused.
SecureBytes AesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                          ByteView aad) {
    const EVP_CIPHER* cipher = GcmCipher(key.size());
    if (nonce.empty()) throw Error::Argument("nonce", "Invalid nonce length");
    if (tag.size() < 12 || tag.size() > 16) throw Error::Argument("tag", "Invalid tag length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), "AES-GCM init");
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ToInt(nonce.size()), nullptr),
          "AES-GCM nonce length");
    Check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()),
          "AES-GCM init");
    int len = 0;
    if (!aad.empty()) {
        Check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), ToInt(aad.size())),
              "AES-GCM associated data");
    }
    SecureBytes out(ciphertext.size());
    int outLen = 0;
    if (!ciphertext.empty()) {
        Check(EVP_DecryptUpdate(ctx.get(), out.data(), &outLen, ciphertext.data(),
                                ToInt(ciphertext.size())),
              "AES-GCM decryption");
    }
    // SET_TAG takes a non-const pointer, so the tag is copied rather than passed from the caller's
    // view.
    Bytes tagCopy(tag.begin(), tag.end());
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, ToInt(tagCopy.size()),
                              tagCopy.data()),
          "AES-GCM tag");
    int finalLen = 0;
    // Final verifies the tag. On a mismatch it throws, and the decrypted bytes in out are
    // discarded with it.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + outLen, &finalLen) <= 0) {
        Fail("The computed authentication tag did not match the input authentication tag.");
    }
    out.resize(static_cast<std::size_t>(outLen + finalLen));
    return out;
}

// Zero iterations are refused; an empty password or salt is passed through Ptr so OpenSSL gets a
// non-null pointer.
SecureBytes Pbkdf2HmacSha256OpenSsl(ByteView password, ByteView salt, unsigned iterations,
                                    std::size_t length) {
    if (iterations == 0) throw Error::Argument("iterations", "Iteration count must be positive");
    SecureBytes out(length);
    Check(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Ptr(password)), ToInt(password.size()),
                            Ptr(salt), ToInt(salt.size()), static_cast<int>(iterations),
                            EVP_sha256(), ToInt(length), out.data()),
          "PBKDF2 failed");
    return out;
}

// Out-of-line deleters for the key and certificate handles, which are declared elsewhere.
void EvpPkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void X509Deleter::operator()(X509* cert) const noexcept { X509_free(cert); }

// ---- RsaPublicKey ----

RsaPublicKey::RsaPublicKey(EvpPkeyPtr key) : key_(std::move(key)) {
    // Refuses a null handle as well as a key of any type other than RSA or RSA-PSS.
    if (!key_ || !IsRsa(key_.get())) throw Error::NotSupported("The key is not an RSA key");
}

// The modulus and exponent are unsigned big-endian bytes, so leading zero bytes are accepted. They
// are turned into BIGNUMs, then an OSSL_PARAM array, then a public-only key through the fromdata
// calls.
RsaPublicKey RsaPublicKey::FromComponents(ByteView modulus, ByteView exponent) {
    if (modulus.empty() || exponent.empty()) throw Error::Argument("modulus", "Empty RSA component");
    BnPtr n(BN_bin2bn(modulus.data(), ToInt(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent.data(), ToInt(exponent.size()), nullptr));
    if (!n || !e) Fail("Out of memory");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) Fail("Out of memory");
    OSSL_PARAM* params = nullptr;
    // If any push or the conversion fails, the builder is freed before Fail throws; on success it
    // is freed right after, and only params is kept.
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) <= 0 ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) <= 0 ||
        (params = OSSL_PARAM_BLD_to_param(bld)) == nullptr) {
        OSSL_PARAM_BLD_free(bld);
        Fail("Cannot build the RSA key");
    }
    OSSL_PARAM_BLD_free(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // A null context short-circuits to ok being false, and params is freed whichever way this
    // turns out.
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    OSSL_PARAM_free(params);
    if (!ok) Fail("Cannot build the RSA key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

// DER SubjectPublicKeyInfo; a key that parses but is not RSA is refused by the constructor.
RsaPublicKey RsaPublicKey::FromSubjectPublicKeyInfo(ByteView der) {
    const unsigned char* p = Ptr(der);
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, ToInt(der.size()));
    if (key == nullptr) Fail("Invalid public key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

// Reads the first public-key PEM block in the text.
RsaPublicKey RsaPublicKey::FromPem(std::string_view pem) {
    BioPtr bio = MemoryBio(pem);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) Fail("Invalid public key");
    return RsaPublicKey(EvpPkeyPtr(key));
}

// Both values are returned as minimal big-endian bytes, as BnBytes produces them.
Bytes RsaPublicKey::Modulus() const { return PkeyBn(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
Bytes RsaPublicKey::Exponent() const { return PkeyBn(key_.get(), OSSL_PKEY_PARAM_RSA_E); }
// Bits is the modulus length in bits; Size is the signature or ciphertext length in bytes, for
// example 256 for a 2048-bit key.
int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }
std::size_t RsaPublicKey::Size() const {
    return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

// i2d allocates the DER itself; it is copied into out, then freed with OpenSSL's allocator.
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

// A signature that does not match and an error during verification both return false; only setup
// failures throw. The queue is emptied because a failed verification leaves errors on it.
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

// The first call with a null output only reports the maximum length; the second writes the
// ciphertext and sets len to the bytes actually written.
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

// EVP_RSA_gen uses the public exponent 65537.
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
    // Bytes left after the structure make the key invalid, as does a parse failure; RSA_free
    // accepts null.
    if (rsa == nullptr || p != Ptr(der) + der.size()) {
        RSA_free(rsa);
        Fail("Invalid RSA private key");
    }
    EvpPkeyPtr key(EVP_PKEY_new());
    // Once the assignment succeeds the EVP_PKEY owns rsa; on failure rsa is still ours, so it is
    // freed here.
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        Fail("Out of memory");
    }
#pragma GCC diagnostic pop
    return RsaPrivateKey(std::move(key));
}

// Parses PrivateKeyInfo, refuses trailing bytes, and requires the rsaEncryption identifier; keys
// of any other type, RSA-PSS included, throw NotSupported. The inner view points into info, which
// lives until this function returns.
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
    // Any error from the inner parse is reported as a PKCS#8 error; the NotSupported thrown above
    // is outside this try and keeps its own type.
    try {
        return FromPkcs1Der(ByteView(inner, static_cast<std::size_t>(innerLength)));
    } catch (const Error&) {
        Fail("Invalid PKCS#8 private key");
    }
}

namespace {

// One PEM block read into OpenSSL's secure memory, which is cleared when freed.
struct SecurePemBlock {
    // name, header and data are allocated by PEM_read_bio_ex in secure memory and owned by this
    // block until Release.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    SecurePemBlock() = default;
    SecurePemBlock(const SecurePemBlock&) = delete;
    SecurePemBlock& operator=(const SecurePemBlock&) = delete;
    ~SecurePemBlock() { Release(); }

    // Releases the previous block before reading the next. A failed read, the end of the input, or
    // an empty body returns false and ends the scan; the end of the input leaves an error on the
    // queue, which is cleared.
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

// Walks the blocks in order, stopping at the first private-key block. An encrypted block ends the
// scan, as does no private-key block at all, and both fail.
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
        // "PRIVATE KEY" is PKCS#8 and "RSA PRIVATE KEY" is PKCS#1; the DER is parsed while block
        // still holds it.
        return label == "PRIVATE KEY" ? FromPkcs8Der(der) : FromPkcs1Der(der);
    }
    Fail("Invalid PEM private key");
}

// The DER is copied into SecureBytes, and OpenSSL's buffer is cleared before it is freed.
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

// Writes an unencrypted PKCS#1 "RSA PRIVATE KEY" block into a secure-memory BIO. The text is
// copied out before the BIO and its storage are freed.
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

// Round-trips through SubjectPublicKeyInfo, so the public key is a separate object that shares
// nothing with the private key.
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

// The hash must be exactly the algorithm's length, for example 32 bytes for SHA-256. The first
// sign call only sizes the buffer, and the second writes the signature.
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

// With PKCS#1 v1.5 the first decrypt call reports the modulus size as the maximum, and the second
// sets len to the real plaintext length, which out is trimmed to.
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

// ---- RsaBlindings ----

struct RsaBlindings::Pair {
    // Two fields that belong together: blinding was made with montgomery and must not outlive it.
    BN_MONT_CTX* montgomery = nullptr;  // of the modulus; the blinding refers to it
    BN_BLINDING* blinding = nullptr;
};

// The blinding is freed before the Montgomery context it refers to.
void RsaBlindings::PairDeleter::operator()(Pair* pair) const noexcept {
    if (pair == nullptr) return;
    BN_BLINDING_free(pair->blinding);
    BN_MONT_CTX_free(pair->montgomery);
    delete pair;
}

// capacity is the most pairs the cache keeps; zero means none are kept.
RsaBlindings::RsaBlindings(std::size_t capacity) : capacity_(capacity) {}
RsaBlindings::~RsaBlindings() = default;

// dropped is declared before the lock, so the pairs are freed by its destructor after the mutex is
// released.
void RsaBlindings::Clear() {
    std::list<std::pair<Bytes, PairPtr>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(pairs_);
}

std::size_t RsaBlindings::Size() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

// The first pair whose modulus matches is removed from the list, so a pair is never used by two
// callers at once; nullptr means the caller must make one.
RsaBlindings::PairPtr RsaBlindings::Take(ByteView modulus) {
    std::lock_guard lock(mutex_);
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (std::equal(it->first.begin(), it->first.end(), modulus.begin(), modulus.end())) {
            PairPtr pair = std::move(it->second);
            pairs_.erase(it);
            return pair;
        }
    }
    return nullptr;
}

// Pairs are appended at the back and the oldest are evicted from the front: with capacity 2
// holding A and B, keeping C evicts A. A null pair or a zero capacity is dropped. Several pairs
// may be kept for the same modulus, and evicted pairs are freed after the lock is released.
void RsaBlindings::Keep(ByteView modulus, PairPtr pair) {
    if (!pair || capacity_ == 0) return;
    std::list<std::pair<Bytes, PairPtr>> dropped;
    std::lock_guard lock(mutex_);
    pairs_.emplace_back(Bytes(modulus.begin(), modulus.end()), std::move(pair));
    while (pairs_.size() > capacity_) dropped.splice(dropped.end(), pairs_, pairs_.begin());
}

namespace {

struct BnCtxDeleter {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct RsaDeleter {
    void operator()(RSA* r) const noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        RSA_free(r);
#pragma GCC diagnostic pop
    }
};
// BN_clear_free wipes the number before freeing it; it is used for values derived from secret
// input.
struct ClearingBnDeleter {
    void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;
using SecretBnPtr = std::unique_ptr<BIGNUM, ClearingBnDeleter>;

// The blinded operations drive OpenSSL's RSA structure directly: the provider path makes its
// own blinding for every key object, which is the cost this avoids. The low-level calls are
// deprecated in OpenSSL 3 but remain its supported RSA primitives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

RsaPtr LegacyRsa(EVP_PKEY* key) {
    // get1 adds a reference that RsaPtr releases; it returns null for a key with no RSA structure.
    RsaPtr rsa(EVP_PKEY_get1_RSA(key));
    if (!rsa) Fail("The key is not an RSA key");
    return rsa;
}

// Builds a Montgomery context for n and a blinding with exponent e on a constant-time copy of n.
// If Fail throws midway, the pair's deleter frees whatever was already set.
RsaBlindings::PairPtr NewBlindingPair(const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx) {
    RsaBlindings::PairPtr pair(new RsaBlindings::Pair);
    pair->montgomery = BN_MONT_CTX_new();
    if (pair->montgomery == nullptr || BN_MONT_CTX_set(pair->montgomery, n, ctx) != 1) {
        Fail("Cannot prepare the RSA blinding");
    }
    // A constant-time view of the modulus makes the inversion of r constant-time.
    BnPtr modulus(BN_dup(n));
    if (!modulus) Fail("Out of memory");
    BN_set_flags(modulus.get(), BN_FLG_CONSTTIME);
    pair->blinding =
        BN_BLINDING_create_param(nullptr, e, modulus.get(), ctx, BN_mod_exp_mont, pair->montgomery);
    if (pair->blinding == nullptr) Fail("Cannot prepare the RSA blinding");
    return pair;
}

// input^d mod n for an input of exactly the modulus's length, blinded with the pair kept for
// the modulus (or a new one, kept afterwards).
SecureBytes BlindedPrivateOperation(RSA* rsa, ByteView input, RsaBlindings& blindings,
                                    bool signature) {
    // The modulus and public exponent are borrowed from rsa and must not be freed.
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    if (n == nullptr || e == nullptr) Fail("Incomplete RSA key");
    const int size = RSA_size(rsa);
    // The input must be exactly RSA_size bytes; callers left-pad shorter values.
    if (input.size() != static_cast<std::size_t>(size)) Fail("Input length is not the key's");
    // The modulus bytes are the key the cache looks pairs up by.
    const Bytes modulus = BnBytes(n);

    // A secure BN context and a secure, clearing BIGNUM hold the value while it is still secret.
    BnCtxPtr ctx(BN_CTX_secure_new());
    SecretBnPtr value(BN_secure_new());
    if (!ctx || !value) Fail("Out of memory");
    if (BN_bin2bn(input.data(), size, value.get()) == nullptr) Fail("Out of memory");
    // A value not below n has no inverse under the operation and is refused.
    if (BN_ucmp(value.get(), n) >= 0) Fail("Input too large for the RSA modulus");

    RsaBlindings::PairPtr pair = blindings.Take(modulus);
    if (!pair) pair = NewBlindingPair(n, e, ctx.get());
    // Multiplies the value by r^e mod n, so the private operation sees only a blinded number.
    Check(BN_BLINDING_convert_ex(value.get(), nullptr, pair->blinding, ctx.get()),
          "RSA blinding failed");

    SecureBytes blinded(static_cast<std::size_t>(size));
    SecureBytes raw(static_cast<std::size_t>(size));
    // Left-pads to size bytes, since raw RSA needs an input of exactly the modulus length.
    Check(BN_bn2binpad(value.get(), blinded.data(), size), "RSA blinding failed");
    // The key's own blinding would be made again for this key object: these factors stand in
    // for it.
    RSA_blinding_off(rsa);
    // Both calls apply the private exponent to raw, unpadded data; any length other than size is a
    // failure.
    const int length =
        signature ? RSA_private_encrypt(size, blinded.data(), raw.data(), rsa, RSA_NO_PADDING)
                  : RSA_private_decrypt(size, blinded.data(), raw.data(), rsa, RSA_NO_PADDING);
    if (length != size) Fail(signature ? "RSA sign failed" : "RSA decryption failed");

    if (BN_bin2bn(raw.data(), size, value.get()) == nullptr) Fail("Out of memory");
    // Multiplies by r^-1 to undo the blinding. The pair goes back to the cache only on success; a
    // throw frees it with its deleter.
    Check(BN_BLINDING_invert_ex(value.get(), nullptr, pair->blinding, ctx.get()),
          "RSA blinding failed");
    SecureBytes out(static_cast<std::size_t>(size));
    Check(BN_bn2binpad(value.get(), out.data(), size), "RSA blinding failed");
    blindings.Keep(modulus, std::move(pair));
    return out;
}

// DER DigestInfo of `hash`, the input of an RSASSA-PKCS1-v1_5 signature.
Bytes DigestInfo(ByteView hash, HashAlgorithm algorithm) {
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> info(X509_SIG_new(), &X509_SIG_free);
    if (!info) Fail("Out of memory");
    X509_ALGOR* digestAlgorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(info.get(), &digestAlgorithm, &digest);
    if (X509_ALGOR_set0(digestAlgorithm, OBJ_nid2obj(EVP_MD_get_type(Md(algorithm))), V_ASN1_NULL,
                        nullptr) != 1 ||
        ASN1_OCTET_STRING_set(digest, hash.data(), ToInt(hash.size())) != 1) {
        Fail("Cannot encode the digest");
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509_SIG(info.get(), &der);
    if (length <= 0) Fail("Cannot encode the digest");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Pads the hash into a block as long as the modulus, then runs the blinded private operation. PSS
// uses the message digest for MGF1 too; PKCS#1 v1.5 applies type 1 padding to the DigestInfo. The
// result is copied into plain Bytes.
Bytes RsaPrivateKey::SignHash(ByteView hash, HashAlgorithm algorithm, SignaturePadding padding,
                              RsaBlindings& blindings) const {
    if (hash.size() != DigestLength(algorithm)) {
        throw Error::Argument("hash", "Hash length does not match the algorithm");
    }
    RsaPtr rsa = LegacyRsa(key_.get());
    SecureBytes encoded(static_cast<std::size_t>(RSA_size(rsa.get())));
    if (padding.scheme == SignaturePadding::Scheme::Pss) {
        Check(RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), encoded.data(), hash.data(), Md(algorithm),
                                             Md(algorithm), padding.pssSaltLength),
              "RSA sign failed");
    } else {
        const Bytes info = DigestInfo(hash, algorithm);
        Check(RSA_padding_add_PKCS1_type_1(encoded.data(), ToInt(encoded.size()), info.data(),
                                           ToInt(info.size())),
              "RSA sign failed");
    }
    const SecureBytes signature = BlindedPrivateOperation(rsa.get(), encoded, blindings, true);
    return Bytes(signature.begin(), signature.end());
}

SecureBytes RsaPrivateKey::Decrypt(ByteView ciphertext, EncryptionPadding padding,
                                   RsaBlindings& blindings) const {
    // Only OAEP goes through the blinding cache; every other scheme uses the provider path.
    if (padding.scheme != EncryptionPadding::Scheme::Oaep) return Decrypt(ciphertext, padding);
    RsaPtr rsa = LegacyRsa(key_.get());
    const int size = RSA_size(rsa.get());
    // A ciphertext shorter than the modulus is a number with its leading zero bytes left out,
    // as OpenSSL's own decryption takes it.
    if (ciphertext.empty() || ciphertext.size() > static_cast<std::size_t>(size)) {
        Fail("RSA decryption failed");
    }
    // For a 256-byte modulus and a 255-byte ciphertext, one zero byte is prepended to make 256.
    Bytes input(static_cast<std::size_t>(size) - ciphertext.size(), 0);
    input.insert(input.end(), ciphertext.begin(), ciphertext.end());
    const SecureBytes encoded = BlindedPrivateOperation(rsa.get(), input, blindings, false);
    SecureBytes out(static_cast<std::size_t>(size));
    // Removes the OAEP padding with oaepHash for both the label digest and MGF1; a bad padding or
    // label mismatch returns -1.
    const int length =
        RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), size, encoded.data(), size, size,
                                          padding.oaepLabel.data(),
                                          ToInt(padding.oaepLabel.size()), Md(padding.oaepHash),
                                          Md(padding.oaepHash));
    if (length < 0) Fail("RSA decryption failed");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

#pragma GCC diagnostic pop

// ---- X509Certificate ----

X509Certificate::X509Certificate(X509* cert) : cert_(cert, X509Deleter{}) {
    // The pointer is owned from the member initializer on; a null pointer throws.
    if (cert == nullptr) Fail("Invalid certificate");
}

// Bytes left after the certificate are refused, and the parsed certificate is freed before
// throwing.
X509Certificate X509Certificate::FromDer(ByteView der) {
    const unsigned char* p = Ptr(der);
    X509* cert = d2i_X509(nullptr, &p, ToInt(der.size()));
    if (cert == nullptr) Fail("Invalid certificate");
    if (p != Ptr(der) + der.size()) {
        X509_free(cert);
        Fail("Invalid certificate: trailing data");
    }
    return X509Certificate(cert);
}

// The first certificate is parsed into result, which owns it, so a throw below still frees it.
X509Certificate X509Certificate::FromPem(std::string_view pem) {
    BioPtr bio = MemoryBio(pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) Fail("Invalid certificate");
    X509Certificate result(cert);
    // Exactly one certificate: a second PEM block of any kind is refused.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A further block of any name counts as a second block; its buffers are freed, and the
    // end-of-input error is cleared.
    const int more = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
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

// 40 uppercase hex characters: the SHA-1 of the DER encoding.
std::string X509Certificate::Thumbprint() const {
    return HexUpper(Digest(HashAlgorithm::Sha1, Der()));
}

// RFC 2253 form with ESC_MSB cleared, so bytes above 0x7F are printed as they are instead of
// escaped.
static std::string NameText(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) Fail("Out of memory");
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

std::string X509Certificate::Subject() const {
    return NameText(X509_get_subject_name(cert_.get()));
}
std::string X509Certificate::Issuer() const {
    return NameText(X509_get_issuer_name(cert_.get()));
}

// X509_get0_pubkey borrows the key without a reference; PublicKey adds one so the RsaPublicKey
// owns its own.
bool X509Certificate::HasRsaKey() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    return key != nullptr && IsRsa(key);
}

RsaPublicKey X509Certificate::PublicKey() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    if (key == nullptr || !IsRsa(key)) throw Error::NotSupported("The certificate key is not RSA");
    EVP_PKEY_up_ref(key);
    return RsaPublicKey(EvpPkeyPtr(key));
}

// Two uppercase digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(ByteView bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Accepts either letter case; an odd length or a non-hex character throws, and empty text gives an
// empty result.
Bytes FromHex(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) throw Error::Format("Invalid hexadecimal text");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = value(hex[2 * i]);
        const int lo = value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw Error::Format("Invalid hexadecimal text");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string Base64Encode(ByteView bytes) {
    if (bytes.empty()) return {};
    // The bound keeps 4·⌈n/3⌉ within int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3 - 3)
        throw Error::Argument("bytes", "Input too large for Base64");
    // The output is sized exactly: five bytes give 8 characters, including one '='.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The length must be a multiple of 4, and every character before the trailing '=' must be in the
// standard alphabet, so whitespace and the URL-safe alphabet are refused.
Bytes Base64Decode(std::string_view text) {
    static constexpr const char* kInvalid = "The input is not a valid Base64 string.";
    auto inAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    if (text.empty()) return {};
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX))
        throw Error::Format(kInvalid);
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!inAlphabet(text[i])) throw Error::Format(kInvalid);
    }
    Bytes out(text.size() / 4 * 3);
    // EVP_DecodeBlock writes three bytes per four characters, padding included, so "TWE=" yields 3
    // bytes, which are trimmed to 2 below.
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != out.size())
        throw Error::Format(kInvalid);
    out.resize(out.size() - padding);
    return out;
}

// The full length of the first DER element, header plus contents: 30 82 01 0A gives 4 + 266 = 270.
// Empty input gives nullopt.
std::optional<std::size_t> DerElementLength(ByteView der) {
    if (der.empty()) return std::nullopt;
    const unsigned char* p = der.data();
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    // ASN1_get_object takes a long, so very large inputs are capped at LONG_MAX.
    const long available = static_cast<long>(std::min<std::size_t>(der.size(), LONG_MAX));
    const int info = ASN1_get_object(&p, &contentLength, &tag, &tagClass, available);
    ERR_clear_error();
    // 0x80 flags an error (also contents running past the end); 0x21 an indefinite length.
    if ((info & 0x80) != 0 || info == 0x21) return std::nullopt;
    return static_cast<std::size_t>(p - der.data()) + static_cast<std::size_t>(contentLength);
}

}  // namespace zentrika::crypto
