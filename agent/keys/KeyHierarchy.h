#pragma once

// The steps every level of the key hierarchy shares: the user key-encryption key derived from
// the master password, the AES-GCM unwrap of a payload (ciphertext followed by its 16-byte tag,
// 12-byte nonce given apart, no associated data), the RSA-OAEP (SHA-256) unwrap of an AES key
// and the import of a PKCS#8 RSA private key.

#include <cstddef>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent::key_hierarchy {

inline constexpr unsigned kPasswordIterations = 100000;
inline constexpr std::size_t kKeyEncryptionKeyLength = 32;
inline constexpr std::size_t kGcmTagLength = 16;
inline constexpr std::size_t kGcmNonceLength = 12;

// PBKDF2-HMAC-SHA256 over the UTF-8 master password: the 32-byte user key-encryption key.
SecureBytes DeriveUserKeyEncryptionKey(ByteView passwordUtf8, ByteView salt);

// Opens `payload` (ciphertext ‖ tag). A payload of 16 bytes or fewer is a cryptographic error
// with `shortPayloadMessage`; a nonce that is not 12 bytes is an argument error (`nonce`); a key
// that is not 16, 24 or 32 bytes, or a tag that does not authenticate, a cryptographic error.
SecureBytes DecryptAesGcm(ByteView payload, ByteView key, ByteView nonce,
                          std::string_view shortPayloadMessage);

// RSA-OAEP with SHA-256 (label hash and MGF1) and an empty label.
SecureBytes DecryptOaepSha256(const crypto::RsaPrivateKey& key, ByteView wrapped,
                              crypto::RsaBlindings& blindings);

// Imports the PKCS#8 PrivateKeyInfo (DER) that `der` begins with; bytes after it are ignored.
// Anything that is not an RSA private key in that form is a cryptographic error.
crypto::RsaPrivateKey ImportPkcs8RsaPrivateKey(ByteView der);

// Imports unencrypted PEM text labelled "PRIVATE KEY" (PKCS#8) or "RSA PRIVATE KEY" (PKCS#1).
// Encrypted PEM is refused without asking for a pass phrase. Failures are cryptographic errors.
crypto::RsaPrivateKey ImportPemRsaPrivateKey(std::string_view pem);

}  // namespace zentrika::agent::key_hierarchy
