/*
 * Builds the wrapped key records the service hands out from two steps: AES-GCM sealing and
 * RSA-OAEP encryption. A user key is sealed under a key derived from the master password. A
 * company private key is sealed once under a company AES key, and each member then receives that
 * AES key RSA-encrypted. Each certificate key gets a fresh AES key, encrypted for its owner.
 * SealCompanyPrivateKey must run before WrapCompanyKeysFor, whose records reuse its payload and
 * nonce.
 */
#include "tools/demo-service/KeyWrapping.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace zentrika::demo {

GcmPayload SealAesGcm(ByteView key, ByteView plaintext) {
    // Each call draws its own random 12-byte nonce, so a key used for several seals, such as a
    // company AES key, is never handed a nonce chosen by the caller.
    SecureBytes nonce = crypto::RandomBytes(kGcmNonceLength);
    crypto::GcmSealed sealed = crypto::AesGcmEncrypt(key, nonce, plaintext);
    GcmPayload out;
    out.payload = std::move(sealed.ciphertext);
    // The tag follows the ciphertext in one buffer: a 100-byte plaintext gives a 116-byte payload.
    out.payload.insert(out.payload.end(), sealed.tag.begin(), sealed.tag.end());
    out.nonce = ToBytes(nonce);
    return out;
}

Bytes RsaOaepSha256Encrypt(const crypto::RsaPublicKey& recipient, ByteView plaintext) {
    return recipient.Encrypt(plaintext,
                             crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha256));
}

WrappedUserKeys WrapUserKeys(std::string_view masterPasswordUtf8,
                             const crypto::RsaPrivateKey& userKey) {
    WrappedUserKeys out;
    // A fresh 16-byte salt per call means the same password wrapped twice derives a different KEK
    // and payload.
    out.salt = ToBytes(crypto::RandomBytes(kSaltLength));
    SecureBytes kek = crypto::Pbkdf2HmacSha256(AsBytes(masterPasswordUtf8), out.salt,
                                               kMasterPasswordIterations, kAesKeyLength);
    SecureBytes pkcs8 = userKey.ToPkcs8Der();
    GcmPayload sealed = SealAesGcm(kek, pkcs8);
    out.encryptedPrivateKey = std::move(sealed.payload);
    out.iv = std::move(sealed.nonce);
    out.publicKeyPem = userKey.PublicKey().ToPem();
    return out;
}

GcmPayload SealCompanyPrivateKey(const crypto::RsaPrivateKey& companyKey, ByteView companyAesKey) {
    SecureBytes pkcs8 = companyKey.ToPkcs8Der();
    return SealAesGcm(companyAesKey, pkcs8);
}

WrappedCompanyKeys WrapCompanyKeysFor(const crypto::RsaPublicKey& member,
                                      const crypto::RsaPrivateKey& companyKey,
                                      const GcmPayload& sealedPrivateKey, ByteView companyAesKey) {
    WrappedCompanyKeys out;
    out.publicKeyPem = companyKey.PublicKey().ToPem();
    // Every member's record carries the same sealed bytes and nonce; only encryptedAesKey differs
    // from member to member.
    out.encryptedPrivateKey = sealedPrivateKey.payload;
    out.iv = sealedPrivateKey.nonce;
    out.encryptedAesKey = RsaOaepSha256Encrypt(member, companyAesKey);
    return out;
}

WrappedCertificateKey WrapCertificateKey(const crypto::RsaPublicKey& owner, ByteView keyPlaintext) {
    SecureBytes aesKey = crypto::RandomBytes(kAesKeyLength);
    GcmPayload sealed = SealAesGcm(aesKey, keyPlaintext);
    WrappedCertificateKey out;
    out.encryptedPrivateKey = std::move(sealed.payload);
    out.iv = std::move(sealed.nonce);
    out.rsaEncryptedKey = RsaOaepSha256Encrypt(owner, aesKey);
    return out;
}

SecureBytes ToPkcs8Pem(const crypto::RsaPrivateKey& key) {
    BIO* bio = BIO_new(BIO_s_secmem());
    // Falls back to an ordinary memory BIO when secure memory cannot be had; BIO_free on a null
    // pointer does nothing, so the error branch covers both failures.
    if (bio == nullptr) bio = BIO_new(BIO_s_mem());
    if (bio == nullptr ||
        PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        throw std::runtime_error("cannot encode the private key as PEM");
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied out before BIO_free releases it.
    long length = BIO_get_mem_data(bio, &data);
    SecureBytes out(data, data + length);
    BIO_free(bio);  // a secure-memory BIO clears its buffer when freed
    return out;
}

}  // namespace zentrika::demo
