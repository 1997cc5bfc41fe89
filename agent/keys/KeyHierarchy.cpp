#include "agent/keys/KeyHierarchy.h"

#include <string>

#include "platform/Error.h"

namespace zentrika::agent::key_hierarchy {
namespace {

// RSA keys of another algorithm are refused by the platform as "not supported"; to the key
// hierarchy they are simply not the expected key: a cryptographic failure like any other.
template <class Import>
crypto::RsaPrivateKey ImportAsCryptographic(Import import) {
    try {
        return import();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::NotSupported) throw Error::Cryptographic(e.message());
        throw;
    }
}

bool IsValidAesKeyLength(std::size_t length) {
    return length == 16 || length == 24 || length == 32;
}

}  // namespace

SecureBytes DeriveUserKeyEncryptionKey(ByteView passwordUtf8, ByteView salt) {
    return crypto::Pbkdf2HmacSha256(passwordUtf8, salt, kPasswordIterations,
                                    kKeyEncryptionKeyLength);
}

SecureBytes DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce,
                          std::string_view shortPayloadMessage) {
    if (payload.size() <= kGcmTagLength) {
        throw Error::Cryptographic(std::string(shortPayloadMessage));
    }
    if (!IsValidAesKeyLength(key.size())) {
        throw Error::Cryptographic("Specified key is not a valid size for this algorithm.");
    }
    // The platform's GCM takes nonces of any length; the service's payloads use exactly 12,
    // and any other length is the caller's mistake, not a damaged payload.
    if (nonce.size() != kGcmNonceLength) {
        throw Error::Argument("nonce",
                              "The specified nonce is not a valid size for this algorithm.");
    }
    const std::size_t ciphertextLength = payload.size() - kGcmTagLength;
    return crypto::AesGcmDecrypt(key, nonce, payload.first(ciphertextLength),
                                 payload.subspan(ciphertextLength));
}

SecureBytes DecryptOaepSha256(const crypto::RsaPrivateKey& key, ByteView wrapped,
                              crypto::RsaBlindings& blindings) {
    return key.Decrypt(wrapped, crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha256),
                       blindings);
}

crypto::RsaPrivateKey ImportPkcs8RsaPrivateKey(ByteView der) {
    const auto length = crypto::DerElementLength(der);
    if (!length) throw Error::Cryptographic("Invalid PKCS#8 private key");
    return ImportAsCryptographic(
        [&] { return crypto::RsaPrivateKey::FromPkcs8Der(der.first(*length)); });
}

crypto::RsaPrivateKey ImportPemRsaPrivateKey(std::string_view pem) {
    // "ENCRYPTED PRIVATE KEY" blocks and "Proc-Type: 4,ENCRYPTED" headers would make the PEM
    // reader ask for a pass phrase on the terminal; neither carries an unencrypted key.
    const bool hasAcceptedLabel = pem.find("-----BEGIN PRIVATE KEY-----") != pem.npos ||
                                  pem.find("-----BEGIN RSA PRIVATE KEY-----") != pem.npos;
    const bool encrypted = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != pem.npos ||
                           pem.find("Proc-Type:") != pem.npos;
    if (!hasAcceptedLabel || encrypted) {
        throw Error::Cryptographic("No unencrypted RSA private key in the PEM text");
    }
    return ImportAsCryptographic([&] { return crypto::RsaPrivateKey::FromPem(pem); });
}

}  // namespace zentrika::agent::key_hierarchy
