#pragma once

// The RSA primitives the provider uses locally: caller-supplied output buffers with size
// queries, and padding chosen by flags plus a padding-information structure. Built on
// platform/Crypto.h; a primitive that fails is reported through PrimitiveFailure.

#include <memory>
#include <string_view>

#include "ksp/Bridge.h"
#include "platform/Crypto.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// The status of a primitive that failed, called inside a catch block: out of memory gives
// NTE_NO_MEMORY, a refused argument NTE_INVALID_PARAMETER, an unsupported choice
// NTE_NOT_SUPPORTED, anything else NTE_INTERNAL_ERROR. The one mapping of primitive failures.
SECURITY_STATUS PrimitiveFailure() noexcept;

// An imported RSA public key.
class RsaPublicKeyObject {
public:
    RsaPublicKeyObject(crypto::RsaPublicKey key, ULONG bitLength);

    ULONG BitLength() const { return bitLength_; }
    // Modulus bytes: the size of a signature or a ciphertext.
    ULONG ByteLength() const { return (bitLength_ + 7) / 8; }

    // "PUBLICBLOB" or "RSAPUBLICBLOB": an RSA1 blob of the exponent and the modulus at its full
    // length. Without an output buffer only the size is given.
    Result Export(const Output& out) const;

    // PKCS#1 v1.5 (NCRYPT_PAD_PKCS1_FLAG) or OAEP (NCRYPT_PAD_OAEP_FLAG with
    // BCRYPT_OAEP_PADDING_INFO, its label included).
    Result Encrypt(ByteView input, const void* paddingInfo, const Output& out, ULONG flags) const;

    // PKCS#1 v1.5 (BCRYPT_PKCS1_PADDING_INFO) or PSS (BCRYPT_PSS_PADDING_INFO) over a hash.
    // A signature that does not match gives NTE_BAD_SIGNATURE.
    Result VerifySignature(const void* paddingInfo, ByteView hash, const std::uint8_t* signature,
                           ULONG signatureSize, ULONG flags) const;

private:
    crypto::RsaPublicKey key_;
    ULONG bitLength_;
};

// The RSA key lengths the provider takes ("KeyLengths").
inline constexpr BCRYPT_KEY_LENGTHS_STRUCT kRsaKeyLengths{512, 16384, 64};

// Imports an "RSAPUBLICBLOB" as the agent sends it (protocol::DecodeRsaPublicBlob): a blob that
// does not decode is NTE_INVALID_PARAMETER, a key length outside kRsaKeyLengths
// NTE_NOT_SUPPORTED.
Result ImportRsaPublicBlob(ByteView blob, std::unique_ptr<RsaPublicKeyObject>* key);

}  // namespace zentrika::ksp
