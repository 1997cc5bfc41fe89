#pragma once

// The provider and key handles: heap blocks that begin with their size and a magic number,
// checked on every call and overwritten with zeros before they are freed. Live blocks are
// also registered, so that a stale or foreign handle is refused without its memory being read.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ksp/RsaPrimitives.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

inline constexpr DWORD kProviderMagic = 0x53504C50;
inline constexpr DWORD kKeyMagic = 0x53504C4B;

// Longest provider name: 65535 bytes with the terminator.
inline constexpr std::size_t kMaxProviderNameChars = 65535 / 2 - 1;
// Longest key name: 260 bytes with the terminator.
inline constexpr std::size_t kMaxKeyNameChars = 260 / 2 - 1;

struct ProviderObject {
    DWORD size;
    DWORD magic;
    char16_t* name;        // copy with terminator, in the same block after this part
    char16_t* useContext;  // heap copy with terminator, or null
};

struct KeyObject {
    DWORD size;
    DWORD magic;
    char16_t* name;  // heap copy with terminator
    DWORD lengthInBits;
    DWORD exportPolicy;
    DWORD keyUsage;
    bool publicKeyPresent;
    const RsaAlgorithm* algorithm;  // the shared algorithm, not owned
    RsaPublicKeyObject* publicKey;  // owned
};

// The characters of `text` before its terminator, or none when there are more than `max`.
// Reads at most max + 1 characters.
std::optional<std::size_t> BoundedLength(LPCWSTR text, std::size_t max) noexcept;

// NTE_INVALID_PARAMETER for a name that is too long, NTE_NO_MEMORY when out of memory.
SECURITY_STATUS CreateProviderObject(LPCWSTR name, ProviderObject** provider) noexcept;
void DestroyProviderObject(ProviderObject* provider) noexcept;
ProviderObject* ValidProvider(NCRYPT_PROV_HANDLE handle) noexcept;

// A key object with its name copied and no public key yet.
SECURITY_STATUS CreateKeyObject(LPCWSTR name, KeyObject** key) noexcept;
// Returns the status of releasing the imported key.
SECURITY_STATUS DestroyKeyObject(KeyObject* key) noexcept;
KeyObject* ValidKey(NCRYPT_KEY_HANDLE handle) noexcept;

// The use context is the one part of a provider that changes after creation.
// Stores a copy of `size` bytes kept terminated as text; NTE_NO_MEMORY leaves none stored.
SECURITY_STATUS SetUseContext(ProviderObject* provider, const std::uint8_t* value,
                              std::size_t size) noexcept;
// Copies the stored text with its terminator; false when none is stored.
bool GetUseContext(const ProviderObject* provider, std::u16string* value);

// The RSA algorithm shared by every key, opened by the first caller.
SECURITY_STATUS SharedRsaAlgorithm(const RsaAlgorithm** algorithm) noexcept;
// Closes the shared algorithm (library unload).
void ReleaseSharedState() noexcept;

}  // namespace zentrika::ksp
