/*
 * Describes the RSA mechanisms the token offers and turns a caller's CK_MECHANISM into what the
 * agent is asked for. SupportedMechanisms and MechanismInfo answer the listing calls from one
 * table. PlanSignature and PlanDecryption check a mechanism's parameters and fill a plan with the
 * input form, the hash and the agent's padding flag. They answer CKR_MECHANISM_INVALID for a
 * mechanism they do not serve and CKR_MECHANISM_PARAM_INVALID for parameters the agent cannot
 * honour. ParseDigestInfo reads the DigestInfo that raw CKM_RSA_PKCS signing receives and
 * recognises only SHA-256, SHA-384 and SHA-512 encodings.
 */
#include "pkcs11/Mechanisms.h"

#include <algorithm>
#include <array>

#include "protocol/Protocol.h"

namespace zentrika::pkcs11 {
namespace {

// Key sizes in bits, reported the same for every mechanism.
constexpr CK_ULONG kMinKeyBits = 1024;
constexpr CK_ULONG kMaxKeyBits = 16384;

// SupportedMechanisms lists the mechanisms in this order, and MechanismInfo refuses any type not
// in this table before it reaches its switch.
constexpr std::array<CK_MECHANISM_TYPE, 9> kMechanisms = {
    CKM_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_RSA_PKCS_OAEP,
};

struct HashNames {
    crypto::HashAlgorithm algorithm;
    CK_MECHANISM_TYPE digest;  // CKM_SHAxxx
    CK_RSA_PKCS_MGF_TYPE mgf;  // CKG_MGF1_SHAxxx
};

// Links each hash to its PKCS#11 digest mechanism and MGF1 name, so a PSS parameter block can be
// matched by its hashAlg and checked for a matching mgf.
constexpr std::array<HashNames, 3> kHashes = {{
    {crypto::HashAlgorithm::Sha256, CKM_SHA256, CKG_MGF1_SHA256},
    {crypto::HashAlgorithm::Sha384, CKM_SHA384, CKG_MGF1_SHA384},
    {crypto::HashAlgorithm::Sha512, CKM_SHA512, CKG_MGF1_SHA512},
}};

const HashNames* HashByDigestMechanism(CK_MECHANISM_TYPE digest) {
    for (const auto& h : kHashes)
        if (h.digest == digest) return &h;
    return nullptr;
}

// PSS parameters the agent can honour: the given hash (or the mechanism's), MGF1 of that
// hash, salt as long as the hash.
CK_RV ReadPssParameters(const CK_MECHANISM& mechanism, std::optional<crypto::HashAlgorithm> fixed,
                        crypto::HashAlgorithm& hash) {
    // The parameter must be exactly one CK_RSA_PKCS_PSS_PARAMS; a shorter or longer block is
    // refused before it is read.
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    const auto& params = *static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism.pParameter);
    const HashNames* names = HashByDigestMechanism(params.hashAlg);
    // For example, hashAlg CKM_SHA384 needs mgf CKG_MGF1_SHA384 and sLen 48, and with fixed set to
    // Sha256 it is refused anyway. Any other hash, mgf or salt length is refused rather than
    // passed to the agent.
    if (names == nullptr || (fixed && names->algorithm != *fixed) || params.mgf != names->mgf ||
        params.sLen != crypto::DigestLength(names->algorithm))
        return CKR_MECHANISM_PARAM_INVALID;
    hash = names->algorithm;
    return CKR_OK;
}

// Both conditions must hold, so a null pointer with a non-zero length is also refused.
bool HasNoParameter(const CK_MECHANISM& mechanism) {
    return mechanism.pParameter == nullptr && mechanism.ulParameterLen == 0;
}

}  // namespace

std::span<const CK_MECHANISM_TYPE> SupportedMechanisms() { return kMechanisms; }

std::optional<CK_MECHANISM_INFO> MechanismInfo(CK_MECHANISM_TYPE type) {
    if (std::find(kMechanisms.begin(), kMechanisms.end(), type) == kMechanisms.end())
        return std::nullopt;
    CK_MECHANISM_INFO info{};
    info.ulMinKeySize = kMinKeyBits;
    info.ulMaxKeySize = kMaxKeyBits;
    switch (type) {
        // Only plain PKCS#1 v1.5 serves both signing and decryption. OAEP only decrypts, and every
        // PSS and hash-and-sign type only signs.
        case CKM_RSA_PKCS: info.flags = CKF_HW | CKF_SIGN | CKF_DECRYPT; break;
        case CKM_RSA_PKCS_OAEP: info.flags = CKF_HW | CKF_DECRYPT; break;
        default: info.flags = CKF_HW | CKF_SIGN; break;
    }
    return info;
}

CK_RV PlanSignature(const CK_MECHANISM& mechanism, SignPlan& plan) {
    using crypto::HashAlgorithm;
    struct Hashing {
        CK_MECHANISM_TYPE type;
        HashAlgorithm hash;
        bool pss;
    };
    static constexpr Hashing kHashing[] = {
        {CKM_SHA256_RSA_PKCS, HashAlgorithm::Sha256, false},
        {CKM_SHA384_RSA_PKCS, HashAlgorithm::Sha384, false},
        {CKM_SHA512_RSA_PKCS, HashAlgorithm::Sha512, false},
        {CKM_SHA256_RSA_PKCS_PSS, HashAlgorithm::Sha256, true},
        {CKM_SHA384_RSA_PKCS_PSS, HashAlgorithm::Sha384, true},
        {CKM_SHA512_RSA_PKCS_PSS, HashAlgorithm::Sha512, true},
    };
    // Raw CKM_RSA_PKCS takes no parameter; the caller's data is planned as a DigestInfo and goes
    // to the agent with the PKCS#1 flag.
    if (mechanism.mechanism == CKM_RSA_PKCS) {
        if (!HasNoParameter(mechanism)) return CKR_MECHANISM_PARAM_INVALID;
        plan = {SignPlan::Input::DigestInfo, HashAlgorithm::Sha256, protocol::kPadPkcs1Flag};
        return CKR_OK;
    }
    // Plain PSS takes its hash from the parameters alone, and the data is then the hash itself.
    if (mechanism.mechanism == CKM_RSA_PKCS_PSS) {
        HashAlgorithm hash{};
        if (const CK_RV rv = ReadPssParameters(mechanism, std::nullopt, hash); rv != CKR_OK)
            return rv;
        plan = {SignPlan::Input::Hash, hash, protocol::kPadPssFlag};
        return CKR_OK;
    }
    // Hash-and-sign types plan the data as the whole message with h.hash. For the PSS ones,
    // ReadPssParameters is given h.hash as fixed, so the parameters must name the mechanism's own
    // hash; its hash result then equals h.hash and is not used further.
    for (const auto& h : kHashing) {
        if (h.type != mechanism.mechanism) continue;
        if (h.pss) {
            HashAlgorithm hash{};
            if (const CK_RV rv = ReadPssParameters(mechanism, h.hash, hash); rv != CKR_OK) return rv;
        } else if (!HasNoParameter(mechanism)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        plan = {SignPlan::Input::Message, h.hash,
                h.pss ? protocol::kPadPssFlag : protocol::kPadPkcs1Flag};
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV PlanDecryption(const CK_MECHANISM& mechanism, DecryptPlan& plan) {
    // Decryption with PKCS#1 v1.5 takes no parameter, as signing does.
    if (mechanism.mechanism == CKM_RSA_PKCS) {
        if (!HasNoParameter(mechanism)) return CKR_MECHANISM_PARAM_INVALID;
        plan.agentFlags = protocol::kPadPkcs1Flag;
        return CKR_OK;
    }
    if (mechanism.mechanism == CKM_RSA_PKCS_OAEP) {
        if (mechanism.pParameter == nullptr ||
            mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto& params = *static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism.pParameter);
        // The agent decrypts OAEP with SHA-1 for the label hash and MGF1, and an empty label.
        const bool emptyLabel = params.ulSourceDataLen == 0 &&
                                (params.source == CKZ_DATA_SPECIFIED || params.source == 0);
        // A zero source counts the same as CKZ_DATA_SPECIFIED. Any label bytes, e.g.
        // ulSourceDataLen 8, are refused whatever the source.
        if (params.hashAlg != CKM_SHA_1 || params.mgf != CKG_MGF1_SHA1 || !emptyLabel)
            return CKR_MECHANISM_PARAM_INVALID;
        plan.agentFlags = protocol::kPadOaepFlag;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// Recognises a DER DigestInfo by rebuilding the expected prefix for each hash and comparing bytes,
// rather than by parsing the DER.
std::optional<DigestInfo> ParseDigestInfo(ByteView encoded) {
    // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING hash }: a fixed prefix per hash.
    static constexpr std::uint8_t kPrefix[] = {0x30, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x00, 0x05, 0x00, 0x04, 0x00};
    struct Form {
        crypto::HashAlgorithm algorithm;
        std::uint8_t oidLast;
    };
    static constexpr Form kForms[] = {{crypto::HashAlgorithm::Sha256, 0x01},
                                      {crypto::HashAlgorithm::Sha384, 0x02},
                                      {crypto::HashAlgorithm::Sha512, 0x03}};
    for (const auto& form : kForms) {
        const std::size_t hashLength = crypto::DigestLength(form.algorithm);
        // The length picks the candidate: for SHA-256 (a 32-byte digest) the input must be 19 + 32
        // = 51 bytes.
        if (encoded.size() != sizeof kPrefix + hashLength) continue;
        std::array<std::uint8_t, sizeof kPrefix> prefix;
        std::copy(std::begin(kPrefix), std::end(kPrefix), prefix.begin());
        // Three bytes of the template vary. Byte 1 takes the outer length, which leaves out its
        // own two header bytes (51 − 2 = 49 for SHA-256); byte 14 takes the form's last OID byte,
        // and byte 18 the digest length (32).
        prefix[1] = static_cast<std::uint8_t>(encoded.size() - 2);
        prefix[14] = form.oidLast;
        prefix[18] = static_cast<std::uint8_t>(hashLength);
        if (!std::equal(prefix.begin(), prefix.end(), encoded.begin())) continue;
        // The hash is the bytes after the prefix, copied out. A form whose bytes differ falls
        // through to the next, and no match gives nullopt.
        return DigestInfo{form.algorithm, Bytes(encoded.begin() + sizeof kPrefix, encoded.end())};
    }
    return std::nullopt;
}

}  // namespace zentrika::pkcs11
