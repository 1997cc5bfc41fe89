#include "ksp/RsaPrimitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/Endian.h"

namespace zentrika::ksp {
namespace {

constexpr std::size_t kBlobHeaderSize = sizeof(BCRYPT_RSAKEY_BLOB);
constexpr std::size_t kPkcs1Overhead = 11;

std::optional<crypto::HashAlgorithm> HashFromName(LPCWSTR name) {
    if (name == nullptr) return std::nullopt;
    const std::u16string_view id(name);
    if (id == BCRYPT_SHA1_ALGORITHM) return crypto::HashAlgorithm::Sha1;
    if (id == BCRYPT_SHA256_ALGORITHM) return crypto::HashAlgorithm::Sha256;
    if (id == BCRYPT_SHA384_ALGORITHM) return crypto::HashAlgorithm::Sha384;
    if (id == BCRYPT_SHA512_ALGORITHM) return crypto::HashAlgorithm::Sha512;
    return std::nullopt;
}

bool IsPublicBlobType(LPCWSTR blobType) {
    if (blobType == nullptr) return false;
    const std::u16string_view type(blobType);
    return type == BCRYPT_PUBLIC_KEY_BLOB || type == BCRYPT_RSAPUBLIC_BLOB;
}

// The signing flags of the primitive layer ignore the provider's silent flag.
ULONG PaddingOf(ULONG flags) {
    return flags & ~NCRYPT_SILENT_FLAG;
}

template <class Operation>
NTSTATUS Guarded(Operation&& operation) noexcept {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

RsaPublicKeyObject::RsaPublicKeyObject(crypto::RsaPublicKey key, ULONG bitLength)
    : key_(std::move(key)), bitLength_(bitLength) {}

NTSTATUS RsaPublicKeyObject::GetSignatureLength(DWORD* length) const {
    if (length == nullptr) return STATUS_INVALID_PARAMETER;
    *length = ByteLength();
    return STATUS_SUCCESS;
}

NTSTATUS RsaPublicKeyObject::Export(LPCWSTR blobType, PBYTE output, ULONG outputSize,
                                    ULONG* resultSize) const {
    if (resultSize == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsPublicBlobType(blobType)) return STATUS_INVALID_PARAMETER;
    return Guarded([&]() -> NTSTATUS {
        const Bytes exponent = key_.Exponent();
        const Bytes modulus = key_.Modulus();
        const std::size_t modulusSize = ByteLength();
        if (modulus.size() > modulusSize) return STATUS_UNSUCCESSFUL;
        const std::size_t total = kBlobHeaderSize + exponent.size() + modulusSize;
        *resultSize = static_cast<ULONG>(total);
        if (output == nullptr) return STATUS_SUCCESS;
        if (outputSize < total) return STATUS_BUFFER_TOO_SMALL;

        std::uint8_t* p = output;
        StoreU32LE(p + 0, BCRYPT_RSAPUBLIC_MAGIC);
        StoreU32LE(p + 4, bitLength_);
        StoreU32LE(p + 8, static_cast<std::uint32_t>(exponent.size()));
        StoreU32LE(p + 12, static_cast<std::uint32_t>(modulusSize));
        StoreU32LE(p + 16, 0);
        StoreU32LE(p + 20, 0);
        p += kBlobHeaderSize;
        // An exponent or modulus of value zero has no bytes (and no buffer to copy from).
        if (!exponent.empty()) std::memcpy(p, exponent.data(), exponent.size());
        p += exponent.size();
        // The modulus is written at its full length, with leading zeros when needed.
        const std::size_t pad = modulusSize - modulus.size();
        std::memset(p, 0, pad);
        if (!modulus.empty()) std::memcpy(p + pad, modulus.data(), modulus.size());
        return STATUS_SUCCESS;
    });
}

// RSAES-OAEP with a label, which the project's crypto helpers do not take yet: straight on the
// key's EVP object.
Bytes RsaPublicKeyObject::EncryptOaepWithLabel(ByteView plaintext, crypto::HashAlgorithm hash,
                                               ByteView label) const {
    const EVP_MD* md = hash == crypto::HashAlgorithm::Sha1     ? EVP_sha1()
                       : hash == crypto::HashAlgorithm::Sha256 ? EVP_sha256()
                       : hash == crypto::HashAlgorithm::Sha384 ? EVP_sha384()
                                                               : EVP_sha512();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0) {
        throw std::runtime_error("OAEP set-up failed");
    }
    // The context takes ownership of a copy made with OpenSSL's allocator.
    void* copy = OPENSSL_memdup(label.data(), label.size());
    if (copy == nullptr) throw std::bad_alloc();
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) <= 0) {
        OPENSSL_free(copy);
        throw std::runtime_error("OAEP label refused");
    }
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) <= 0) {
        throw std::runtime_error("OAEP encryption failed");
    }
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) <=
        0) {
        throw std::runtime_error("OAEP encryption failed");
    }
    out.resize(length);
    return out;
}

NTSTATUS RsaPublicKeyObject::Encrypt(const std::uint8_t* input, ULONG inputSize,
                                     const void* paddingInfo, PBYTE output, ULONG outputSize,
                                     ULONG* resultSize, ULONG flags) const {
    if (resultSize == nullptr || (input == nullptr && inputSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::size_t modulusSize = ByteLength();
    crypto::EncryptionPadding padding;
    ByteView label;
    std::size_t maxInput = 0;
    switch (PaddingOf(flags)) {
        case BCRYPT_PAD_PKCS1:
            padding = crypto::EncryptionPadding::Pkcs1();
            maxInput = modulusSize > kPkcs1Overhead ? modulusSize - kPkcs1Overhead : 0;
            break;
        case BCRYPT_PAD_OAEP: {
            const auto* info = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(paddingInfo);
            if (info == nullptr || info->pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
            if (info->pbLabel == nullptr && info->cbLabel != 0) return STATUS_INVALID_PARAMETER;
            const auto hash = HashFromName(info->pszAlgId);
            if (!hash) return STATUS_NOT_SUPPORTED;
            padding = crypto::EncryptionPadding::Oaep(*hash);
            // The label is the caller's: a ciphertext made with it opens only with the same one.
            if (info->cbLabel != 0) label = ByteView(info->pbLabel, info->cbLabel);
            const std::size_t overhead = 2 * crypto::DigestLength(*hash) + 2;
            maxInput = modulusSize > overhead ? modulusSize - overhead : 0;
            break;
        }
        case BCRYPT_PAD_NONE:
            return STATUS_NOT_SUPPORTED;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    if (inputSize > maxInput) return STATUS_INVALID_PARAMETER;

    *resultSize = static_cast<ULONG>(modulusSize);
    if (output == nullptr) return STATUS_SUCCESS;
    if (outputSize < modulusSize) return STATUS_BUFFER_TOO_SMALL;
    return Guarded([&]() -> NTSTATUS {
        const Bytes encrypted = label.empty()
                                    ? key_.Encrypt(ByteView(input, inputSize), padding)
                                    : EncryptOaepWithLabel(ByteView(input, inputSize),
                                                           padding.oaepHash, label);
        if (encrypted.size() != modulusSize) return STATUS_UNSUCCESSFUL;
        std::memcpy(output, encrypted.data(), encrypted.size());
        return STATUS_SUCCESS;
    });
}

NTSTATUS RsaPublicKeyObject::VerifySignature(const void* paddingInfo, const std::uint8_t* hash,
                                             ULONG hashSize, const std::uint8_t* signature,
                                             ULONG signatureSize, ULONG flags) const {
    if (hash == nullptr || hashSize == 0 || signature == nullptr) return STATUS_INVALID_PARAMETER;
    if (paddingInfo == nullptr) return STATUS_INVALID_PARAMETER;
    crypto::SignaturePadding padding;
    std::optional<crypto::HashAlgorithm> algorithm;
    switch (PaddingOf(flags)) {
        case BCRYPT_PAD_PKCS1: {
            const auto* info = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo);
            // A signature without a named hash (no DigestInfo) is not offered.
            algorithm = HashFromName(info->pszAlgId);
            if (!algorithm) return STATUS_NOT_SUPPORTED;
            padding = crypto::SignaturePadding::Pkcs1();
            break;
        }
        case BCRYPT_PAD_PSS: {
            const auto* info = static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo);
            if (info->pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
            algorithm = HashFromName(info->pszAlgId);
            if (!algorithm) return STATUS_NOT_SUPPORTED;
            const std::size_t digest = crypto::DigestLength(*algorithm);
            if (ByteLength() < digest + 2 || info->cbSalt > ByteLength() - digest - 2) {
                return STATUS_INVALID_PARAMETER;
            }
            padding = crypto::SignaturePadding::Pss(static_cast<int>(info->cbSalt));
            break;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
    if (hashSize != crypto::DigestLength(*algorithm)) return STATUS_INVALID_PARAMETER;
    if (signatureSize != ByteLength()) return STATUS_INVALID_SIGNATURE;
    return Guarded([&]() -> NTSTATUS {
        return key_.VerifyHash(ByteView(hash, hashSize), ByteView(signature, signatureSize),
                               *algorithm, padding)
                   ? STATUS_SUCCESS
                   : STATUS_INVALID_SIGNATURE;
    });
}

NTSTATUS RsaAlgorithm::ImportKeyPair(LPCWSTR blobType, const std::uint8_t* blob, ULONG blobSize,
                                     std::unique_ptr<RsaPublicKeyObject>* key) const {
    if (key == nullptr || blob == nullptr || blobType == nullptr) return STATUS_INVALID_PARAMETER;
    if (std::u16string_view(blobType) != BCRYPT_RSAPUBLIC_BLOB) return STATUS_NOT_SUPPORTED;
    if (blobSize < kBlobHeaderSize) return STATUS_INVALID_PARAMETER;
    const std::uint32_t magic = LoadU32LE(blob);
    const std::uint32_t bitLength = LoadU32LE(blob + 4);
    const std::uint64_t exponentSize = LoadU32LE(blob + 8);
    const std::uint64_t modulusSize = LoadU32LE(blob + 12);
    if (magic != BCRYPT_RSAPUBLIC_MAGIC || exponentSize == 0 || modulusSize == 0 ||
        kBlobHeaderSize + exponentSize + modulusSize > blobSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (bitLength < kKeyLengths.dwMinLength || bitLength > kKeyLengths.dwMaxLength) {
        return STATUS_NOT_SUPPORTED;
    }
    return Guarded([&]() -> NTSTATUS {
        const std::uint8_t* exponent = blob + kBlobHeaderSize;
        const std::uint8_t* modulus = exponent + exponentSize;
        crypto::RsaPublicKey publicKey = crypto::RsaPublicKey::FromComponents(
            ByteView(modulus, modulusSize), ByteView(exponent, exponentSize));
        // The stated length must describe this modulus: same byte length, no fewer bits.
        const int bits = publicKey.Bits();
        if (bits <= 0 || static_cast<std::uint32_t>(bits) > bitLength ||
            (bitLength + 7) / 8 != publicKey.Size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *key = std::make_unique<RsaPublicKeyObject>(std::move(publicKey), bitLength);
        return STATUS_SUCCESS;
    });
}

}  // namespace zentrika::ksp
