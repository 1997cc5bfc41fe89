#pragma once

// The key object behind a key handle: the key name, which travels unchanged in every request
// to the agent, and the public part the agent sent when the key was opened. Properties, export,
// encryption and verification are answered here with the public part; signing and decrypting
// ask the agent. Never changed after it is handed out.

#include <cstddef>
#include <string_view>

#include "ksp/Bridge.h"
#include "ksp/Handles.h"
#include "ksp/RsaPrimitives.h"
#include "platform/SecureBuffer.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

class Key;
using KeyLease = ObjectLease<Key>;

// One heap block: size and magic first (checked on every call), then the fields. The name and
// the imported public key are owned. Overwritten with zeros before it is freed.
class Key {
public:
    static constexpr DWORD kMagic = 0x53504C4B;
    // Longest key name: 260 bytes with the terminator.
    static constexpr std::size_t kMaxNameChars = 260 / 2 - 1;

    // Opens the key `name`: copies the name (NTE_INVALID_PARAMETER when too long), asks the
    // agent for its public part (a failure code of the pipe: NTE_BAD_KEYSET; a broken exchange
    // or a blob shorter than its header: NTE_BAD_KEY) and imports it. Only a key with its
    // public part is handed out.
    static Result Open(LPCWSTR name, NCRYPT_KEY_HANDLE* handle);
    static KeyLease Acquire(NCRYPT_KEY_HANDLE handle) noexcept;
    // Frees the block (the registry calls it when the last lease of a freed handle ends).
    static void Destroy(Key* key) noexcept;

    const char16_t* Name() const { return name_; }
    bool PublicKeyPresent() const { return publicKeyPresent_; }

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
    Result SignatureSize(DWORD* size) const;
    // The agent's signature of `hash` into `signature` (NTE_BUFFER_TOO_SMALL, with the size
    // left unchanged, when it does not fit).
    Result SignHash(ByteView hash, DWORD flags, PBYTE signature, DWORD signatureSize,
                    DWORD* resultSize) const;
    // The agent's decryption of `input`, which must be as long as the modulus.
    Result Decrypt(ByteView input, DWORD flags, const Output& out) const;

private:
    struct PropertyEntry;
    static const PropertyEntry kProperties[];

    DWORD ByteLength() const { return (lengthInBits_ + 7) / 8; }
    // The agent's answer to a signature or decryption request for this key.
    Result AskAgent(bool sign, ByteView data, DWORD flags, SecureBytes* answer) const;

    DWORD size_;
    DWORD magic_;
    char16_t* name_;  // heap copy with terminator
    DWORD lengthInBits_;
    DWORD exportPolicy_;
    DWORD keyUsage_;
    bool publicKeyPresent_;
    const RsaAlgorithm* algorithm_;  // the shared algorithm, not owned
    RsaPublicKeyObject* publicKey_;  // owned
};

// Closes the RSA algorithm shared by every key (library unload).
void ReleaseSharedState() noexcept;

}  // namespace zentrika::ksp
