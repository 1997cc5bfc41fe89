// Digests, random bytes, AES (CBC and GCM) and OpenSSL's PBKDF2, over OpenSSL's EVP interface.
// (The PBKDF2 the key hierarchy uses is nettle's, in Sha256Mac.cpp.)

#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/CryptoOpenSsl.h"
#include "platform/Error.h"

namespace zentrika::crypto {

using namespace openssl;

namespace {

// Throws an argument error carrying `name`. Both AES key and IV lengths are checked through it, so
// the error names whichever parameter was wrong.
void CheckKey(ByteView key, std::size_t expected, const char* name) {
    if (key.size() != expected) {
        throw Error::Argument(name, std::string("Invalid key length for ") + name);
    }
}

// Picks the AES-GCM variant from the key's byte length: 16, 24 or 32 bytes give AES-128, AES-192
// or AES-256. Any other length, for example 20, throws before a cipher context is allocated.
const EVP_CIPHER* GcmCipher(std::size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: throw Error::Argument("key", "Invalid AES key length");
    }
}

}  // namespace

// The length comes from OpenSSL's digest description, so SHA-256 gives 32 bytes.
std::size_t DigestLength(HashAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(Md(algorithm)));
}

// Maps a digest length back to its algorithm by trying each one in turn. A 48-byte length yields
// Sha384, and a length no algorithm produces, such as 28, yields nullopt.
std::optional<HashAlgorithm> HashAlgorithmForDigestLength(std::size_t length) {
    for (const HashAlgorithm algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256,
                                          HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
        if (DigestLength(algorithm) == length) return algorithm;
    }
    return std::nullopt;
}

void RandomFill(std::span<std::uint8_t> out) {
    // An empty request returns at once, without calling the generator.
    if (out.empty()) return;
    Check(RAND_bytes(out.data(), ToInt(out.size())), "Random generator failed");
}

SecureBytes RandomBytes(std::size_t count) {
    // A count of zero yields an empty buffer.
    SecureBytes out(count);
    RandomFill(out);
    return out;
}

Bytes Digest(HashAlgorithm algorithm, ByteView data) {
    // The output is sized from the algorithm before hashing, so it always has the digest's full
    // length.
    Bytes out(DigestLength(algorithm));
    unsigned int len = 0;
    Check(EVP_Digest(Ptr(data), data.size(), out.data(), &len, Md(algorithm), nullptr),
          "Digest failed");
    return out;
}

bool ConstantTimeEquals(ByteView a, ByteView b) {
    // A length mismatch returns early. Only the contents are compared in constant time, not the
    // lengths.
    if (a.size() != b.size()) return false;
    // Two empty inputs are equal without calling CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only AES-256-CBC with a 32-byte key and a 16-byte IV. EVP's default PKCS#7 padding always adds
// bytes, so a 32-byte plaintext gives 48 bytes of ciphertext.
Bytes AesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    CheckKey(key, 32, "key");
    CheckKey(iv, 16, "iv");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()),
          "AES-CBC init failed");
    // The extra 16 bytes leave room for the padding block written by the final call.
    Bytes out(plaintext.size() + 16);
    int len1 = 0, len2 = 0;
    Check(EVP_EncryptUpdate(ctx.get(), out.data(), &len1, Ptr(plaintext), ToInt(plaintext.size())),
          "AES-CBC encryption failed");
    Check(EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2), "AES-CBC encryption failed");
    // Trims to the bytes actually written. For a 5-byte plaintext, len1 is 0 and len2 is 16.
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

SecureBytes AesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    CheckKey(key, 32, "key");
    CheckKey(iv, 16, "iv");
    // Anything but a non-empty whole number of 16-byte blocks is refused before any decryption.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) Fail("Invalid ciphertext length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    Check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()),
          "AES-CBC init failed");
    // EVP_DecryptUpdate may write up to one block beyond its input, so the buffer carries 16 bytes
    // of slack.
    SecureBytes out(ciphertext.size() + 16);
    int len1 = 0, len2 = 0;
    Check(EVP_DecryptUpdate(ctx.get(), out.data(), &len1, ciphertext.data(),
                            ToInt(ciphertext.size())),
          "AES-CBC decryption failed");
    // The final step checks and strips the padding. A bad padding pattern surfaces here as the
    // error.
    Check(EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2), "Padding is invalid");
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

GcmSealed AesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    const EVP_CIPHER* cipher = GcmCipher(key.size());
    if (nonce.empty()) throw Error::Argument("nonce", "Invalid nonce length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("Out of memory");
    // The cipher is set without key or nonce first, because the nonce length must be set before
    // the nonce itself is given.
    Check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), "AES-GCM init");
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ToInt(nonce.size()), nullptr),
          "AES-GCM nonce length");
    Check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()),
          "AES-GCM init");
    int len = 0;
    // Associated data goes in with a null output buffer, before any plaintext. It is skipped when
    // empty.
    if (!aad.empty()) {
        Check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), ToInt(aad.size())),
              "AES-GCM associated data");
    }
    GcmSealed sealed;
    // GCM adds no padding, so the ciphertext has the plaintext's length.
    sealed.ciphertext.resize(plaintext.size());
    int outLen = 0;
    if (!plaintext.empty()) {
        Check(EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &outLen, plaintext.data(),
                                ToInt(plaintext.size())),
              "AES-GCM encryption");
    }
    int finalLen = 0;
    // The final call has to run before the tag can be read.
    Check(EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + outLen, &finalLen),
          "AES-GCM encryption");
    // Tags produced here are always 16 bytes.
    sealed.tag.resize(16);
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()),
          "AES-GCM tag");
    return sealed;
}

SecureBytes AesGcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                          ByteView aad) {
    const EVP_CIPHER* cipher = GcmCipher(key.size());
    if (nonce.empty()) throw Error::Argument("nonce", "Invalid nonce length");
    // Tags from 12 to 16 bytes are accepted for verification.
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
    // The tag is copied because the control call takes a writable pointer.
    Bytes tagCopy(tag.begin(), tag.end());
    // The expected tag must be set before the final call, which is where it is checked.
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, ToInt(tagCopy.size()),
                              tagCopy.data()),
          "AES-GCM tag");
    int finalLen = 0;
    // If verification fails, the decrypted bytes in `out` are never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + outLen, &finalLen) <= 0) {
        Fail("The computed authentication tag did not match the input authentication tag.");
    }
    out.resize(static_cast<std::size_t>(outLen + finalLen));
    return out;
}

SecureBytes Pbkdf2HmacSha256OpenSsl(ByteView password, ByteView salt, unsigned iterations,
                                    std::size_t length) {
    // Zero iterations are rejected as an argument error, before OpenSSL is called.
    if (iterations == 0) throw Error::Argument("iterations", "Iteration count must be positive");
    SecureBytes out(length);
    Check(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Ptr(password)), ToInt(password.size()),
                            Ptr(salt), ToInt(salt.size()), static_cast<int>(iterations),
                            EVP_sha256(), ToInt(length), out.data()),
          "PBKDF2 failed");
    return out;
}

}  // namespace zentrika::crypto
