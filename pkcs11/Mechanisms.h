#pragma once

// The mechanisms of the token and how each maps onto what the agent does: the agent signs a
// hash with PKCS#1 v1.5 or PSS (MGF1 of the same hash, salt as long as the hash) and decrypts
// with PKCS#1 v1.5 or OAEP (SHA-1, MGF1-SHA-1, no label). Every mechanism and parameter the
// token accepts is one of these; everything else is refused when the operation starts.

#include <cstdint>
#include <optional>
#include <span>

#include "pkcs11/Cryptoki.h"
#include "platform/Crypto.h"

namespace zentrika::pkcs11 {

// Every mechanism, in the order C_GetMechanismList gives them.
std::span<const CK_MECHANISM_TYPE> SupportedMechanisms();

// Sizes and flags of one mechanism; none when the token does not have it.
std::optional<CK_MECHANISM_INFO> MechanismInfo(CK_MECHANISM_TYPE type);

struct SignPlan {
    enum class Input {
        DigestInfo,  // the caller gives a DER DigestInfo (CKM_RSA_PKCS)
        Hash,        // the caller gives the hash (CKM_RSA_PKCS_PSS)
        Message,     // the module hashes the caller's data (CKM_SHAxxx_RSA_PKCS[_PSS])
    };
    Input input = Input::Message;
    crypto::HashAlgorithm hash = crypto::HashAlgorithm::Sha256;  // for Hash and Message
    std::uint32_t agentFlags = 0;  // padding flags of the agent request (protocol::kPad...)
};

// CKR_OK and the plan; CKR_MECHANISM_INVALID for a mechanism that does not sign;
// CKR_MECHANISM_PARAM_INVALID for parameters other than the agent's.
CK_RV PlanSignature(const CK_MECHANISM& mechanism, SignPlan& plan);

struct DecryptPlan {
    std::uint32_t agentFlags = 0;  // padding flags of the agent request (protocol::kPad...)
};

CK_RV PlanDecryption(const CK_MECHANISM& mechanism, DecryptPlan& plan);

struct DigestInfo {
    crypto::HashAlgorithm algorithm;
    Bytes hash;
};

// The hash inside a DER DigestInfo of SHA-256, SHA-384 or SHA-512 in its standard encoding
// (NULL parameters); none for anything else.
std::optional<DigestInfo> ParseDigestInfo(ByteView encoded);

}  // namespace zentrika::pkcs11
