#pragma once

// What the OpenSSL faces of platform/Crypto.h share: owners of OpenSSL's objects and the checks
// that turn its failures into cryptographic errors. Included only by the Crypto*.cpp files.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::crypto::openssl {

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

[[noreturn]] inline void Fail(const std::string& what) {
    ERR_clear_error();
    throw Error::Cryptographic(what);
}

inline void Check(int ok, const char* what) {
    if (ok <= 0) Fail(what);
}

inline const EVP_MD* Md(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha1: return EVP_sha1();
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    return EVP_sha256();
}

inline int ToInt(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) Fail("Buffer too large");
    return static_cast<int>(size);
}

// OpenSSL rejects null pointers even for empty input.
inline const unsigned char* Ptr(ByteView v) {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

inline BioPtr MemoryBio(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), ToInt(text.size())));
    if (!bio) Fail("Out of memory");
    return bio;
}

inline std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

inline Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

inline Bytes PkeyBn(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &raw), "Cannot read the RSA key");
    BnPtr bn(raw);
    return BnBytes(bn.get());
}

inline bool IsRsa(EVP_PKEY* key) {
    const int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
}

inline PkeyCtx NewCtx(EVP_PKEY* key) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) Fail("Out of memory");
    return ctx;
}

}  // namespace zentrika::crypto::openssl
