#pragma once

// The project's cryptographic helpers: thin RAII wrappers over OpenSSL. Code above this
// layer never calls OpenSSL directly. Failures throw zentrika::Error (Cryptographic, or
// Argument for misuse) and never leave secrets behind.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace zentrika::crypto {

enum class HashAlgorithm { Sha1, Sha256, Sha384, Sha512 };

std::size_t DigestLength(HashAlgorithm algorithm);
// The algorithm whose digests are `length` bytes long (20, 32, 48 or 64), or none.
std::optional<HashAlgorithm> HashAlgorithmForDigestLength(std::size_t length);

// Random bytes from the system's cryptographically secure generator.
void RandomFill(std::span<std::uint8_t> out);
SecureBytes RandomBytes(std::size_t count);

Bytes Digest(HashAlgorithm algorithm, ByteView data);
SecureBytes HmacSha256(ByteView key, ByteView data);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEquals(ByteView a, ByteView b);

// AES-256-CBC with PKCS#7 padding. The key must be 32 bytes and the IV 16.
Bytes AesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
// Throws a cryptographic error on a bad padding or a ciphertext that is not whole blocks.
SecureBytes AesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-GCM with a 16-byte tag; key of 16, 24 or 32 bytes. The nonce length is not
// restricted here: callers that need the common 12-byte rule check it themselves.
struct GcmSealed {
    Bytes ciphertext;
    Bytes tag;
};
GcmSealed AesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// Throws a cryptographic error when the tag does not authenticate.
SecureBytes AesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                          ByteView aad = {});

// PBKDF2-HMAC-SHA256 (nettle). The keyed HMAC state, which is derived from the password,
// lives in a context of our own that is wiped before returning, also on failure.
SecureBytes Pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations,
                             std::size_t length);
// The same derivation through OpenSSL (PKCS5_PBKDF2_HMAC): the reference that tests and
// benchmarks compare the nettle derivation against.
SecureBytes Pbkdf2HmacSha256OpenSsl(ByteView password, ByteView salt, unsigned iterations,
                                    std::size_t length);

struct SignaturePadding {
    enum class Scheme { Pkcs1v15, Pss };
    Scheme scheme = Scheme::Pkcs1v15;
    int pssSaltLength = 0;  // bytes; used with Pss only

    static SignaturePadding Pkcs1() { return {}; }
    static SignaturePadding Pss(int saltLength) { return {Scheme::Pss, saltLength}; }
    bool operator==(const SignaturePadding&) const = default;
};

struct EncryptionPadding {
    enum class Scheme { Pkcs1v15, Oaep };
    Scheme scheme = Scheme::Pkcs1v15;
    HashAlgorithm oaepHash = HashAlgorithm::Sha1;  // label hash and MGF1 hash
    // Used with Oaep only: a ciphertext opens only with the label it was made with.
    Bytes oaepLabel;

    static EncryptionPadding Pkcs1() { return {}; }
    static EncryptionPadding Oaep(HashAlgorithm hash, ByteView label = {}) {
        return {Scheme::Oaep, hash, Bytes(label.begin(), label.end())};
    }
    bool operator==(const EncryptionPadding&) const = default;
};

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class RsaPublicKey {
public:
    // Unsigned big-endian modulus and exponent.
    static RsaPublicKey FromComponents(ByteView modulus, ByteView exponent);
    static RsaPublicKey FromSubjectPublicKeyInfo(ByteView der);
    static RsaPublicKey FromPem(std::string_view pem);

    Bytes Modulus() const;
    Bytes Exponent() const;
    int Bits() const;
    std::size_t Size() const;  // modulus bytes
    Bytes SubjectPublicKeyInfo() const;
    std::string ToPem() const;

    bool VerifyHash(ByteView hash, ByteView signature, HashAlgorithm algorithm,
                    SignaturePadding padding) const;
    Bytes Encrypt(ByteView plaintext, EncryptionPadding padding) const;

    EVP_PKEY* get() const { return key_.get(); }
    explicit RsaPublicKey(EvpPkeyPtr key);

private:
    EvpPkeyPtr key_;
};

// Blinding factors of RSA private-key operations, kept per modulus between operations.
//
// A blinded operation multiplies its input by r^e and its result by r^-1 (mod n), so that its
// timing does not depend on the input. Making a fresh pair needs a constant-time inversion
// modulo n, which costs about as much as the private-key operation itself; OpenSSL makes one
// for every key object, and the agent builds a new key object for every operation. Kept here,
// a pair is renewed by squaring both factors after each use and made afresh every 32 uses, as
// OpenSSL does for the blinding inside a long-lived key.
//
// The factors come from the public modulus and random numbers and reveal nothing of a private
// key. OpenSSL keeps them in ordinary memory and frees them without clearing, as it does the
// blinding of every key object. Thread-safe: a pair serves one operation at a time, and an
// operation that finds its modulus's pair in use makes another.
class RsaBlindings {
public:
    explicit RsaBlindings(std::size_t capacity = 32);
    ~RsaBlindings();
    RsaBlindings(const RsaBlindings&) = delete;
    RsaBlindings& operator=(const RsaBlindings&) = delete;

    // Drops every kept pair.
    void Clear();
    // How many pairs are kept.
    std::size_t Size() const;

    struct Pair;
    struct PairDeleter {
        void operator()(Pair* pair) const noexcept;
    };
    using PairPtr = std::unique_ptr<Pair, PairDeleter>;

    // The pair kept for `modulus`, taken out of the store, or null.
    PairPtr Take(ByteView modulus);
    // Keeps `pair` for `modulus`, dropping the least recently kept pair beyond the capacity.
    void Keep(ByteView modulus, PairPtr pair);

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<std::pair<Bytes, PairPtr>> pairs_;  // least recently kept first
};

// A private key lives only in this object; OpenSSL wipes its numbers when it is freed.
class RsaPrivateKey {
public:
    static RsaPrivateKey Generate(int bits);
    // PKCS#8 PrivateKeyInfo, DER.
    static RsaPrivateKey FromPkcs8Der(ByteView der);
    // PKCS#1 RSAPrivateKey, DER.
    static RsaPrivateKey FromPkcs1Der(ByteView der);
    // PEM text: "PRIVATE KEY" (PKCS#8) or "RSA PRIVATE KEY" (PKCS#1).
    static RsaPrivateKey FromPem(std::string_view pem);

    SecureBytes ToPkcs8Der() const;
    SecureBytes ToPkcs1Pem() const;  // "-----BEGIN RSA PRIVATE KEY-----"
    RsaPublicKey PublicKey() const;
    int Bits() const;
    std::size_t Size() const;

    // Signs a precomputed digest; its length must match `algorithm`.
    Bytes SignHash(ByteView hash, HashAlgorithm algorithm, SignaturePadding padding) const;
    SecureBytes Decrypt(ByteView ciphertext, EncryptionPadding padding) const;

    // The same results, blinded with the factors kept in `blindings` for this key's modulus.
    // Signatures of both paddings and OAEP decryption go through them; PKCS#1 v1.5 decryption
    // takes the path above (its padding check belongs to OpenSSL's provider alone).
    Bytes SignHash(ByteView hash, HashAlgorithm algorithm, SignaturePadding padding,
                   RsaBlindings& blindings) const;
    SecureBytes Decrypt(ByteView ciphertext, EncryptionPadding padding,
                        RsaBlindings& blindings) const;

    EVP_PKEY* get() const { return key_.get(); }

private:
    explicit RsaPrivateKey(EvpPkeyPtr key);
    EvpPkeyPtr key_;
};

struct X509Deleter {
    void operator()(X509* cert) const noexcept;
};

class X509Certificate {
public:
    static X509Certificate FromDer(ByteView der);
    // Exactly one "CERTIFICATE" PEM block.
    static X509Certificate FromPem(std::string_view pem);

    Bytes Der() const;
    std::string ToPem() const;
    // SHA-1 of the DER, 40 upper-case hexadecimal digits.
    std::string Thumbprint() const;
    std::string Subject() const;  // one-line RFC 2253 form
    std::string Issuer() const;
    bool HasRsaKey() const;
    // Throws NotSupported when the key is not RSA.
    RsaPublicKey PublicKey() const;

    X509* get() const { return cert_.get(); }
    explicit X509Certificate(X509* cert);

private:
    std::shared_ptr<X509> cert_;
};

std::string HexUpper(ByteView bytes);
// Accepts upper and lower case; throws a format error on anything else.
Bytes FromHex(std::string_view hex);

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(ByteView bytes);
// Strict: the length is a multiple of 4, only the standard alphabet, at most two "=" and only
// at the end; no white space. Anything else throws a format error.
Bytes Base64Decode(std::string_view text);

// The length in bytes of the DER element that `der` starts with (tag, length and contents), or
// none when the bytes do not begin with one complete definite-length element. Lets a caller
// read one structure from a buffer that may carry trailing bytes.
std::optional<std::size_t> DerElementLength(ByteView der);

}  // namespace zentrika::crypto
