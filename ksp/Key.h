#pragma once

// The key object behind a key handle: the key name, which travels unchanged in every request
// to the agent, the public part the agent sent when the key was opened, and the agent it asks.
// Properties, export, encryption and verification are answered here with the public part;
// signing and decrypting ask the agent. Never changed after it is handed out.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ksp/Bridge.h"
#include "ksp/Handles.h"
#include "ksp/RsaPrimitives.h"
#include "platform/SecureBuffer.h"
#include "platform/cng/NCrypt.h"
#include "protocol/AgentClient.h"

namespace zentrika::ksp {

class Key;
using KeyLease = ObjectLease<Key>;

// The provider's status for each outcome of a request to the agent, the one place they are
// mapped: opening a key (its public part) and the operations (signature, decryption).
SECURITY_STATUS OpeningStatus(protocol::AgentOutcome outcome) noexcept;
SECURITY_STATUS OperationStatus(protocol::AgentOutcome outcome) noexcept;

// The agent of every key opened after this call, in place of the user's agent over the pipe;
// an empty exchange gives the user's agent back. Internal to the provider (the library exports
// only its function table): for programs that link the provider's parts, such as its tests.
void SetAgentExchange(protocol::AgentExchange exchange);
// Lets go of an exchange set above (library unload).
void ReleaseAgentExchange() noexcept;

// Owned by the handle registry from Open on. The name is overwritten with zeros when it goes.
class Key final : public HandleObject {
public:
    // Longest key name: 260 bytes with the terminator.
    static constexpr std::size_t kMaxNameChars = 260 / 2 - 1;

    // Opens the key `name`: NTE_INVALID_PARAMETER when the name is too long; asks the agent for
    // its public part (OpeningStatus when it does not give it; NTE_BAD_KEY for a blob shorter
    // than its header) and imports it (ImportRsaPublicBlob). Failures tell `trace` why.
    static Result Open(EntryTrace& trace, LPCWSTR name, NCRYPT_KEY_HANDLE* handle);
    static KeyLease Acquire(NCRYPT_KEY_HANDLE handle) noexcept;

    Key(std::u16string name, std::unique_ptr<RsaPublicKeyObject> publicKey,
        protocol::AgentClient agent);
    ~Key() override;

    const char16_t* Name() const { return name_.c_str(); }

    // The flags a property query may carry: the security-information bits for "Security
    // Descr", NCRYPT_PERSIST_ONLY_FLAG for every other name, NCRYPT_SILENT_FLAG for all.
    static DWORD AllowedPropertyFlags(std::u16string_view property);
    // "Algorithm Name", "Algorithm Group", "Block Length", "Export Policy", "Key Usage",
    // "Key Type", "Length", "Lengths", "Name", "Unique Name"; any other NTE_NOT_SUPPORTED.
    Result GetProperty(std::u16string_view property, const Output& out) const;

    // "PUBLICBLOB" or "RSAPUBLICBLOB"; private blob types NTE_NOT_SUPPORTED; any other type
    // NTE_INVALID_PARAMETER.
    Result Export(std::u16string_view blobType, const Output& out) const;
    Result Encrypt(ByteView input, const void* paddingInfo, const Output& out, DWORD flags) const;
    Result VerifySignature(const void* paddingInfo, ByteView hash, const std::uint8_t* signature,
                           DWORD signatureSize, DWORD flags) const;

    // The size of a signature, answered without the agent.
    DWORD SignatureSize() const { return publicKey_->ByteLength(); }
    // The agent's signature of `hash` into `signature` (NTE_BUFFER_TOO_SMALL, with the size
    // left unchanged, when it does not fit). A failure of the agent is OperationStatus.
    Result SignHash(EntryTrace& trace, ByteView hash, DWORD flags, PBYTE signature,
                    DWORD signatureSize, DWORD* resultSize) const;
    // The agent's decryption of `input`, which must be as long as the modulus. An empty
    // plaintext is NTE_INTERNAL_ERROR.
    Result Decrypt(EntryTrace& trace, ByteView input, DWORD flags, const Output& out) const;

private:
    struct PropertyEntry;
    static const PropertyEntry kProperties[];

    DWORD ByteLength() const { return (lengthInBits_ + 7) / 8; }

    std::u16string name_;
    DWORD lengthInBits_;
    DWORD exportPolicy_ = 0;
    DWORD keyUsage_ = NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG;
    std::unique_ptr<RsaPublicKeyObject> publicKey_;
    protocol::AgentClient agent_;
};

}  // namespace zentrika::ksp
