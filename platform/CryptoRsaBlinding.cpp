// RSA private-key operations with blinding factors kept per modulus (RsaBlindings). OpenSSL 3
// offers no public interface to keep a blinding across key objects, so this uses its RSA and
// BN_BLINDING calls that are deprecated (but still supported) in 3.0.

#include "platform/Crypto.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/CryptoOpenSsl.h"
#include "platform/Error.h"

namespace zentrika::crypto {

using namespace openssl;

// ---- RsaBlindings ----

struct RsaBlindings::Pair {
    BN_MONT_CTX* montgomery = nullptr;  // of the modulus; the blinding refers to it
    BN_BLINDING* blinding = nullptr;
};

void RsaBlindings::PairDeleter::operator()(Pair* pair) const noexcept {
    if (pair == nullptr) return;
    BN_BLINDING_free(pair->blinding);
    BN_MONT_CTX_free(pair->montgomery);
    delete pair;
}

RsaBlindings::RsaBlindings(std::size_t capacity) : capacity_(capacity) {}
RsaBlindings::~RsaBlindings() = default;

void RsaBlindings::Clear() {
    std::list<std::pair<Bytes, PairPtr>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(pairs_);
}

std::size_t RsaBlindings::Size() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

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
    RsaPtr rsa(EVP_PKEY_get1_RSA(key));
    if (!rsa) Fail("The key is not an RSA key");
    return rsa;
}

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
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    if (n == nullptr || e == nullptr) Fail("Incomplete RSA key");
    const int size = RSA_size(rsa);
    if (input.size() != static_cast<std::size_t>(size)) Fail("Input length is not the key's");
    const Bytes modulus = BnBytes(n);

    BnCtxPtr ctx(BN_CTX_secure_new());
    SecretBnPtr value(BN_secure_new());
    if (!ctx || !value) Fail("Out of memory");
    if (BN_bin2bn(input.data(), size, value.get()) == nullptr) Fail("Out of memory");
    if (BN_ucmp(value.get(), n) >= 0) Fail("Input too large for the RSA modulus");

    RsaBlindings::PairPtr pair = blindings.Take(modulus);
    if (!pair) pair = NewBlindingPair(n, e, ctx.get());
    Check(BN_BLINDING_convert_ex(value.get(), nullptr, pair->blinding, ctx.get()),
          "RSA blinding failed");

    SecureBytes blinded(static_cast<std::size_t>(size));
    SecureBytes raw(static_cast<std::size_t>(size));
    Check(BN_bn2binpad(value.get(), blinded.data(), size), "RSA blinding failed");
    // The key's own blinding would be made again for this key object: these factors stand in
    // for it.
    RSA_blinding_off(rsa);
    const int length =
        signature ? RSA_private_encrypt(size, blinded.data(), raw.data(), rsa, RSA_NO_PADDING)
                  : RSA_private_decrypt(size, blinded.data(), raw.data(), rsa, RSA_NO_PADDING);
    if (length != size) Fail(signature ? "RSA sign failed" : "RSA decryption failed");

    if (BN_bin2bn(raw.data(), size, value.get()) == nullptr) Fail("Out of memory");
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
    if (padding.scheme != EncryptionPadding::Scheme::Oaep) return Decrypt(ciphertext, padding);
    RsaPtr rsa = LegacyRsa(key_.get());
    const int size = RSA_size(rsa.get());
    // A ciphertext shorter than the modulus is a number with its leading zero bytes left out,
    // as OpenSSL's own decryption takes it.
    if (ciphertext.empty() || ciphertext.size() > static_cast<std::size_t>(size)) {
        Fail("RSA decryption failed");
    }
    Bytes input(static_cast<std::size_t>(size) - ciphertext.size(), 0);
    input.insert(input.end(), ciphertext.begin(), ciphertext.end());
    const SecureBytes encoded = BlindedPrivateOperation(rsa.get(), input, blindings, false);
    SecureBytes out(static_cast<std::size_t>(size));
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

}  // namespace zentrika::crypto
