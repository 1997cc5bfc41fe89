/*
 * Wraps a crypto::RsaPublicKey as the provider's public-key object. It exports the key as an RSA
 * public blob, encrypts with PKCS#1 or OAEP padding, and verifies PKCS#1 or PSS signatures over a
 * given hash; ImportRsaPublicBlob builds one from a blob. Sizes, flags and padding parameters are
 * checked before any primitive runs. Each primitive runs inside CallPrimitive, where
 * PrimitiveFailure turns a thrown exception into a status.
 */
#include "ksp/RsaPrimitives.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "platform/Error.h"
#include "protocol/Messages.h"

namespace zentrika::ksp {
namespace {

// PKCS#1 v1.5 encryption padding takes at least 11 bytes of the modulus.
constexpr std::size_t kPkcs1Overhead = 11;

// Only the four SHA names are recognised; null or any other name yields none.
std::optional<crypto::HashAlgorithm> HashFromName(LPCWSTR name) {
    if (name == nullptr) return std::nullopt;
    const std::u16string_view id(name);
    if (id == BCRYPT_SHA1_ALGORITHM) return crypto::HashAlgorithm::Sha1;
    if (id == BCRYPT_SHA256_ALGORITHM) return crypto::HashAlgorithm::Sha256;
    if (id == BCRYPT_SHA384_ALGORITHM) return crypto::HashAlgorithm::Sha384;
    if (id == BCRYPT_SHA512_ALGORITHM) return crypto::HashAlgorithm::Sha512;
    return std::nullopt;
}

// The padding of a primitive call: the provider's silent flag does not choose one.
ULONG PaddingOf(ULONG flags) {
    // With the silent bit removed, each switch below matches exactly one padding flag. A
    // combination of padding flags falls to the default case as NTE_INVALID_PARAMETER.
    return flags & ~NCRYPT_SILENT_FLAG;
}

template <class Operation>
Result CallPrimitive(Operation&& operation) noexcept {
    try {
        // CallPrimitive is noexcept, so every exception from the operation is turned into a status
        // here.
        return operation();
    } catch (...) {
        return PrimitiveFailure();
    }
}

}  // namespace

SECURITY_STATUS PrimitiveFailure() noexcept {
    try {
        // A bare throw rethrows the exception currently being handled, so this works only when
        // called from inside a catch handler, as CallPrimitive does.
        throw;
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (const Error& error) {
        // Argument errors become NTE_INVALID_PARAMETER and unsupported ones NTE_NOT_SUPPORTED. Any
        // other kind, or any other exception type, becomes NTE_INTERNAL_ERROR.
        switch (error.kind()) {
            case ErrorKind::Argument:
            case ErrorKind::MissingArgument:
                return NTE_INVALID_PARAMETER;
            case ErrorKind::NotSupported:
                return NTE_NOT_SUPPORTED;
            default:
                return NTE_INTERNAL_ERROR;
        }
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

RsaPublicKeyObject::RsaPublicKeyObject(crypto::RsaPublicKey key, ULONG bitLength)
    : key_(std::move(key)), bitLength_(bitLength) {}

Result RsaPublicKeyObject::Export(const Output& out) const {
    return CallPrimitive([&]() -> Result {
        const Bytes modulus = key_.Modulus();
        const std::size_t modulusSize = ByteLength();
        // The modulus is left-padded to ByteLength(). With 256 bytes expected, a 255-byte modulus
        // gets one zero byte in front; a longer modulus is an internal error.
        if (modulus.size() > modulusSize) return NTE_INTERNAL_ERROR;
        // The modulus at its full length, with leading zeros when needed.
        Bytes full(modulusSize - modulus.size(), 0);
        full.insert(full.end(), modulus.begin(), modulus.end());
        const Bytes blob = protocol::EncodeRsaPublicBlob(key_.Exponent(), full, bitLength_);
        return out.Write(blob.data(), static_cast<DWORD>(blob.size()));
    });
}

Result RsaPublicKeyObject::Encrypt(ByteView input, const void* paddingInfo, const Output& out,
                                   ULONG flags) const {
    const std::size_t modulusSize = ByteLength();
    crypto::EncryptionPadding padding;
    std::size_t maxInput = 0;
    switch (PaddingOf(flags)) {
        case NCRYPT_PAD_PKCS1_FLAG:
            padding = crypto::EncryptionPadding::Pkcs1();
            // Example: a 256-byte modulus accepts at most 245 input bytes. A modulus of 11 bytes
            // or less accepts none.
            maxInput = modulusSize > kPkcs1Overhead ? modulusSize - kPkcs1Overhead : 0;
            break;
        case NCRYPT_PAD_OAEP_FLAG: {
            const auto* info = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(paddingInfo);
            if (info == nullptr || info->pszAlgId == nullptr) return NTE_INVALID_PARAMETER;
            // A label pointer may be null only when the label length is zero.
            if (info->pbLabel == nullptr && info->cbLabel != 0) return NTE_INVALID_PARAMETER;
            const auto hash = HashFromName(info->pszAlgId);
            if (!hash) return NTE_NOT_SUPPORTED;
            // The label is the caller's: a ciphertext made with it opens only with the same one.
            padding = crypto::EncryptionPadding::Oaep(
                *hash, info->cbLabel != 0 ? ByteView(info->pbLabel, info->cbLabel) : ByteView());
            // OAEP takes two digests plus two bytes. With SHA-256 (32 bytes) and a 256-byte
            // modulus, at most 256 - 66 = 190 input bytes are accepted.
            const std::size_t overhead = 2 * crypto::DigestLength(*hash) + 2;
            maxInput = modulusSize > overhead ? modulusSize - overhead : 0;
            break;
        }
        case NCRYPT_NO_PADDING_FLAG:
            return NTE_NOT_SUPPORTED;
        default:
            return NTE_INVALID_PARAMETER;
    }
    if (input.size() > maxInput) return NTE_INVALID_PARAMETER;

    *out.resultSize = static_cast<DWORD>(modulusSize);
    if (out.buffer == nullptr) return ERROR_SUCCESS;
    if (out.size < modulusSize) return NTE_BUFFER_TOO_SMALL;
    return CallPrimitive([&]() -> Result {
        const Bytes encrypted = key_.Encrypt(input, padding);
        // A ciphertext that is not exactly the modulus length is refused rather than written.
        if (encrypted.size() != modulusSize) return NTE_INTERNAL_ERROR;
        return out.Write(encrypted.data(), static_cast<DWORD>(encrypted.size()));
    });
}

Result RsaPublicKeyObject::VerifySignature(const void* paddingInfo, ByteView hash,
                                           const std::uint8_t* signature, ULONG signatureSize,
                                           ULONG flags) const {
    // Both padding kinds read their info structure, so it is required for PKCS#1 as well.
    if (signature == nullptr || paddingInfo == nullptr) return NTE_INVALID_PARAMETER;
    crypto::SignaturePadding padding;
    std::optional<crypto::HashAlgorithm> algorithm;
    switch (PaddingOf(flags)) {
        case NCRYPT_PAD_PKCS1_FLAG: {
            const auto* info = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo);
            // A signature without a named hash (no DigestInfo) is not offered.
            algorithm = HashFromName(info->pszAlgId);
            if (!algorithm) return NTE_NOT_SUPPORTED;
            padding = crypto::SignaturePadding::Pkcs1();
            break;
        }
        case NCRYPT_PAD_PSS_FLAG: {
            const auto* info = static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo);
            if (info->pszAlgId == nullptr) return NTE_INVALID_PARAMETER;
            algorithm = HashFromName(info->pszAlgId);
            if (!algorithm) return NTE_NOT_SUPPORTED;
            const std::size_t digest = crypto::DigestLength(*algorithm);
            // The salt must fit beside the digest and two bytes. A 256-byte key with SHA-256
            // allows a salt of at most 222 bytes. The first test keeps the subtraction from
            // wrapping.
            if (ByteLength() < digest + 2 || info->cbSalt > ByteLength() - digest - 2) {
                return NTE_INVALID_PARAMETER;
            }
            padding = crypto::SignaturePadding::Pss(static_cast<int>(info->cbSalt));
            break;
        }
        default:
            return NTE_INVALID_PARAMETER;
    }
    // The hash must be exactly the chosen digest's length, for example 32 bytes for SHA-256.
    if (hash.size() != crypto::DigestLength(*algorithm)) return NTE_INVALID_PARAMETER;
    // A signature of the wrong length is reported as a bad signature, not as a bad parameter.
    if (signatureSize != ByteLength()) return NTE_BAD_SIGNATURE;
    return CallPrimitive([&]() -> Result {
        // A mismatch gives NTE_BAD_SIGNATURE and a match gives a default Result. A failure inside
        // the primitive is mapped by PrimitiveFailure instead.
        return key_.VerifyHash(hash, ByteView(signature, signatureSize), *algorithm, padding)
                   ? Result()
                   : Result(NTE_BAD_SIGNATURE);
    });
}

Result ImportRsaPublicBlob(ByteView blob, std::unique_ptr<RsaPublicKeyObject>* key) {
    const std::optional<protocol::RsaPublicBlob> decoded = protocol::DecodeRsaPublicBlob(blob);
    // A blob that does not decode is a bad parameter. A well-formed blob whose bit length lies
    // outside kRsaKeyLengths is not supported.
    if (!decoded) return NTE_INVALID_PARAMETER;
    if (decoded->bitLength < kRsaKeyLengths.dwMinLength ||
        decoded->bitLength > kRsaKeyLengths.dwMaxLength) {
        return NTE_NOT_SUPPORTED;
    }
    return CallPrimitive([&]() -> Result {
        crypto::RsaPublicKey publicKey =
            crypto::RsaPublicKey::FromComponents(decoded->modulus, decoded->exponent);
        *key = std::make_unique<RsaPublicKeyObject>(std::move(publicKey), decoded->bitLength);
        return ERROR_SUCCESS;
    });
}

}  // namespace zentrika::ksp
