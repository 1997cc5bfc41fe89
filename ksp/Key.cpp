#include "ksp/Key.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "ksp/Provider.h"
#include "protocol/Messages.h"

namespace zentrika::ksp {
namespace {

using protocol::AgentOutcome;

constexpr DWORD kDefaultKeyLength = 1024;
constexpr DWORD kUserKey = 0;
constexpr DWORD kSecurityInformationBits = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION;

struct AgentStatuses {
    AgentOutcome outcome;
    SECURITY_STATUS opening;    // OpenKey
    SECURITY_STATUS operation;  // SignHash, Decrypt
};

// An agent that does not serve the key, or cannot be asked, is a missing key set for OpenKey;
// an exchange that broke down after it began is a bad key. For an operation every failure of
// the agent is an internal error. Running out of memory is that, everywhere.
constexpr AgentStatuses kAgentStatuses[] = {
    {AgentOutcome::Done, ERROR_SUCCESS, ERROR_SUCCESS},
    {AgentOutcome::NotLoaded, NTE_BAD_KEYSET, NTE_INTERNAL_ERROR},
    {AgentOutcome::Refused, NTE_BAD_KEYSET, NTE_INTERNAL_ERROR},
    {AgentOutcome::Unreachable, NTE_BAD_KEYSET, NTE_INTERNAL_ERROR},
    {AgentOutcome::Failed, NTE_BAD_KEY, NTE_INTERNAL_ERROR},
    {AgentOutcome::OutOfMemory, NTE_NO_MEMORY, NTE_NO_MEMORY},
};

const AgentStatuses& StatusesOf(AgentOutcome outcome) noexcept {
    for (const AgentStatuses& row : kAgentStatuses) {
        if (row.outcome == outcome) return row;
    }
    return kAgentStatuses[static_cast<std::size_t>(AgentOutcome::Failed)];
}

// The agent set for tests, or none for the user's agent. A pointer, so that loading the
// library runs no code.
std::mutex g_exchangeMutex;
protocol::AgentExchange* g_exchange = nullptr;

protocol::AgentClient AgentForNewKey() {
    std::lock_guard lock(g_exchangeMutex);
    return protocol::AgentClient(g_exchange != nullptr ? *g_exchange : protocol::AgentExchange());
}

// The reason a trace line gives for an answer of the agent.
const char* AgentReason(AgentOutcome outcome) noexcept {
    switch (outcome) {
        case AgentOutcome::Done:
            return nullptr;
        case AgentOutcome::NotLoaded:
            return "agent: not loaded";
        case AgentOutcome::Refused:
            return "agent: refused";
        case AgentOutcome::Unreachable:
            return "agent: unreachable";
        case AgentOutcome::Failed:
            return "agent: failed";
        case AgentOutcome::OutOfMemory:
            return "agent: out of memory";
    }
    return nullptr;
}

bool IsPrivateBlobType(std::u16string_view type) {
    return type == BCRYPT_PRIVATE_KEY_BLOB || type == BCRYPT_RSAPRIVATE_BLOB ||
           type == BCRYPT_RSAFULLPRIVATE_BLOB || type == NCRYPT_PKCS7_ENVELOPE_BLOB ||
           type == NCRYPT_PKCS8_PRIVATE_KEY_BLOB;
}

}  // namespace

SECURITY_STATUS OpeningStatus(AgentOutcome outcome) noexcept {
    return StatusesOf(outcome).opening;
}

SECURITY_STATUS OperationStatus(AgentOutcome outcome) noexcept {
    return StatusesOf(outcome).operation;
}

void SetAgentExchange(protocol::AgentExchange exchange) {
    auto* next = exchange ? new protocol::AgentExchange(std::move(exchange)) : nullptr;
    std::lock_guard lock(g_exchangeMutex);
    delete g_exchange;
    g_exchange = next;
}

void ReleaseAgentExchange() noexcept {
    std::lock_guard lock(g_exchangeMutex);
    delete g_exchange;
    g_exchange = nullptr;
}

struct Key::PropertyEntry {
    const char16_t* name;
    Result (*read)(const Key& key, const Output& out);
};

const Key::PropertyEntry Key::kProperties[] = {
    {NCRYPT_ALGORITHM_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteText(NCRYPT_RSA_ALGORITHM); }},
    {NCRYPT_ALGORITHM_GROUP_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteText(NCRYPT_RSA_ALGORITHM_GROUP); }},
    {NCRYPT_BLOCK_LENGTH_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.ByteLength()); }},
    {NCRYPT_EXPORT_POLICY_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.exportPolicy_); }},
    {NCRYPT_KEY_USAGE_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.keyUsage_); }},
    {NCRYPT_KEY_TYPE_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteDword(kUserKey); }},
    {NCRYPT_LENGTH_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.lengthInBits_); }},
    {NCRYPT_LENGTHS_PROPERTY,
     [](const Key&, const Output& out) {
         const NCRYPT_SUPPORTED_LENGTHS value{kRsaKeyLengths.dwMinLength,
                                              kRsaKeyLengths.dwMaxLength,
                                              kRsaKeyLengths.dwIncrement, kDefaultKeyLength};
         return out.Write(&value, sizeof value);
     }},
    {NCRYPT_NAME_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteText(key.name_); }},
    {NCRYPT_UNIQUE_NAME_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteText(key.name_); }},
};

Result Key::Open(EntryTrace& trace, LPCWSTR name, NCRYPT_KEY_HANDLE* handle) {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    std::u16string keyName(name, *chars);
    protocol::AgentClient agent = AgentForNewKey();

    const protocol::AgentAnswer answer = agent.PublicKey(keyName);
    if (!answer.done()) {
        trace.Reason(AgentReason(answer.outcome));
        return OpeningStatus(answer.outcome);
    }
    if (answer.payload.size() < protocol::kRsaPublicBlobHeaderLength) {
        trace.Reason("agent: public key shorter than its header");
        return NTE_BAD_KEY;
    }
    std::unique_ptr<RsaPublicKeyObject> publicKey;
    if (const Result imported = ImportRsaPublicBlob(answer.payload, &publicKey); !imported.ok()) {
        trace.Reason("agent: public key not usable");
        return imported;
    }
    *handle = RegisterHandle(
        std::make_unique<Key>(std::move(keyName), std::move(publicKey), std::move(agent)),
        HandleKind::Key);
    return ERROR_SUCCESS;
}

Key::Key(std::u16string name, std::unique_ptr<RsaPublicKeyObject> publicKey,
         protocol::AgentClient agent)
    : name_(std::move(name)),
      lengthInBits_(publicKey->BitLength()),
      publicKey_(std::move(publicKey)),
      agent_(std::move(agent)) {}

Key::~Key() {
    Wipe(name_.data(), name_.size() * sizeof(char16_t));
}

KeyLease Key::Acquire(NCRYPT_KEY_HANDLE handle) noexcept {
    return KeyLease(HandleLease(handle, HandleKind::Key));
}

DWORD Key::AllowedPropertyFlags(std::u16string_view property) {
    return property == NCRYPT_SECURITY_DESCR_PROPERTY
               ? NCRYPT_SILENT_FLAG | kSecurityInformationBits
               : NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG;
}

Result Key::GetProperty(std::u16string_view property, const Output& out) const {
    for (const PropertyEntry& entry : kProperties) {
        if (property == entry.name) return entry.read(*this, out);
    }
    return NTE_NOT_SUPPORTED;
}

Result Key::Export(std::u16string_view blobType, const Output& out) const {
    if (blobType == BCRYPT_PUBLIC_KEY_BLOB || blobType == BCRYPT_RSAPUBLIC_BLOB) {
        return publicKey_->Export(out);
    }
    if (IsPrivateBlobType(blobType)) return NTE_NOT_SUPPORTED;
    return NTE_INVALID_PARAMETER;
}

Result Key::Encrypt(ByteView input, const void* paddingInfo, const Output& out, DWORD flags) const {
    return publicKey_->Encrypt(input, paddingInfo, out, flags);
}

Result Key::VerifySignature(const void* paddingInfo, ByteView hash, const std::uint8_t* signature,
                            DWORD signatureSize, DWORD flags) const {
    return publicKey_->VerifySignature(paddingInfo, hash, signature, signatureSize, flags);
}

Result Key::SignHash(EntryTrace& trace, ByteView hash, DWORD flags, PBYTE signature,
                     DWORD signatureSize, DWORD* resultSize) const {
    const protocol::AgentAnswer answer = agent_.SignHash(hash, name_, flags);
    if (!answer.done()) {
        trace.Reason(AgentReason(answer.outcome));
        return OperationStatus(answer.outcome);
    }
    if (answer.payload.size() > signatureSize) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(signature, answer.payload.data(), answer.payload.size());
    *resultSize = static_cast<DWORD>(answer.payload.size());
    return ERROR_SUCCESS;
}

Result Key::Decrypt(EntryTrace& trace, ByteView input, DWORD flags, const Output& out) const {
    if (input.size() != ByteLength()) return NTE_INVALID_PARAMETER;
    const protocol::AgentAnswer answer = agent_.Decrypt(input, name_, flags);
    if (!answer.done()) {
        trace.Reason(AgentReason(answer.outcome));
        return OperationStatus(answer.outcome);
    }
    // The agent did not do the operation: no plaintext came back.
    if (answer.payload.empty()) {
        trace.Reason("agent: empty plaintext");
        return NTE_INTERNAL_ERROR;
    }
    // Without an output buffer the agent has decrypted all the same: only the size goes back.
    return out.Write(answer.payload.data(), static_cast<DWORD>(answer.payload.size()));
}

}  // namespace zentrika::ksp
