#pragma once

// Wraps keys into the service's key hierarchy: the exact inverse of the agent's unwrapping.
//   user key:        PKCS#8 DER, AES-256-GCM under PBKDF2-HMAC-SHA256(master password)
//   company key:     PKCS#8 DER, AES-256-GCM under a company AES key; that AES key is
//                    RSA-OAEP(SHA-256) encrypted for each member's user key
//   certificate key: PKCS#8 DER or PEM text, AES-256-GCM under a fresh AES key that is
//                    RSA-OAEP(SHA-256) encrypted for the company key or the owner's user key
// Every AES-GCM payload is ciphertext followed by the 16-byte tag; nonces are 12 bytes.

#include <string>
#include <string_view>

#include "platform/Crypto.h"

namespace zentrika::demo {

inline constexpr unsigned kMasterPasswordIterations = 100000;
inline constexpr std::size_t kAesKeyLength = 32;
inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kSaltLength = 16;

struct WrappedUserKeys {
    std::string publicKeyPem;
    Bytes encryptedPrivateKey;
    Bytes salt;
    Bytes iv;
};

struct WrappedCompanyKeys {
    std::string publicKeyPem;
    Bytes encryptedPrivateKey;
    Bytes encryptedAesKey;
    Bytes iv;
};

struct WrappedCertificateKey {
    Bytes encryptedPrivateKey;
    Bytes rsaEncryptedKey;
    Bytes iv;
};

// AES-256-GCM with a fresh 12-byte nonce; returns ciphertext‖tag and the nonce.
struct GcmPayload {
    Bytes payload;
    Bytes nonce;
};
GcmPayload SealAesGcm(ByteView key, ByteView plaintext);

Bytes RsaOaepSha256Encrypt(const crypto::RsaPublicKey& recipient, ByteView plaintext);

WrappedUserKeys WrapUserKeys(std::string_view masterPasswordUtf8,
                             const crypto::RsaPrivateKey& userKey);

// The company private key sealed once under `companyAesKey`; the AES key itself encrypted
// for `member`. Call once per member with the same sealed private key and nonce.
GcmPayload SealCompanyPrivateKey(const crypto::RsaPrivateKey& companyKey, ByteView companyAesKey);
WrappedCompanyKeys WrapCompanyKeysFor(const crypto::RsaPublicKey& member,
                                      const crypto::RsaPrivateKey& companyKey,
                                      const GcmPayload& sealedPrivateKey, ByteView companyAesKey);

// `keyPlaintext` is what the owner finds after the last unwrap step (PKCS#8 DER or PEM text).
WrappedCertificateKey WrapCertificateKey(const crypto::RsaPublicKey& owner, ByteView keyPlaintext);

// PKCS#8 "PRIVATE KEY" PEM text.
SecureBytes ToPkcs8Pem(const crypto::RsaPrivateKey& key);

}  // namespace zentrika::demo
