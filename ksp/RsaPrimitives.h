#pragma once

// The RSA primitives the provider uses locally, with the calling conventions of the system's
// primitive layer: NTSTATUS results, caller-supplied output buffers with size queries, and
// padding chosen by flags plus a padding-information structure. Built on platform/Crypto.h.

#include <memory>
#include <stdexcept>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// An imported RSA public key.
class RsaPublicKeyObject {
public:
    RsaPublicKeyObject(crypto::RsaPublicKey key, ULONG bitLength);

    ULONG BitLength() const { return bitLength_; }
    // Modulus bytes: the size of a signature or a ciphertext.
    ULONG ByteLength() const { return (bitLength_ + 7) / 8; }

    // "SignatureLength".
    NTSTATUS GetSignatureLength(DWORD* length) const;

    // "PUBLICBLOB" or "RSAPUBLICBLOB": an RSA1 blob header, exponent, modulus. Without an
    // output buffer only the size is given; too small a buffer gives STATUS_BUFFER_TOO_SMALL
    // with the size needed.
    NTSTATUS Export(LPCWSTR blobType, PBYTE output, ULONG outputSize, ULONG* resultSize) const;

    // PKCS#1 v1.5 (BCRYPT_PAD_PKCS1) or OAEP (BCRYPT_PAD_OAEP with BCRYPT_OAEP_PADDING_INFO).
    NTSTATUS Encrypt(const std::uint8_t* input, ULONG inputSize, const void* paddingInfo,
                     PBYTE output, ULONG outputSize, ULONG* resultSize, ULONG flags) const;

    // PKCS#1 v1.5 (BCRYPT_PKCS1_PADDING_INFO) or PSS (BCRYPT_PSS_PADDING_INFO) over a hash.
    // A signature that does not match gives STATUS_INVALID_SIGNATURE.
    NTSTATUS VerifySignature(const void* paddingInfo, const std::uint8_t* hash, ULONG hashSize,
                             const std::uint8_t* signature, ULONG signatureSize, ULONG flags) const;

private:
    Bytes EncryptOaepWithLabel(ByteView plaintext, crypto::HashAlgorithm hash,
                               ByteView label) const;

    crypto::RsaPublicKey key_;
    ULONG bitLength_;
};

// The RSA algorithm: its supported key lengths and public-key import.
class RsaAlgorithm {
public:
    static constexpr BCRYPT_KEY_LENGTHS_STRUCT kKeyLengths{512, 16384, 64};

    // "KeyLengths".
    BCRYPT_KEY_LENGTHS_STRUCT KeyLengths() const { return kKeyLengths; }

    // Imports an "RSAPUBLICBLOB".
    NTSTATUS ImportKeyPair(LPCWSTR blobType, const std::uint8_t* blob, ULONG blobSize,
                           std::unique_ptr<RsaPublicKeyObject>* key) const;
};

}  // namespace zentrika::ksp
