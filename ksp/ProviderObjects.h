#pragma once

// The provider and key handles: heap blocks that begin with their size and a magic number,
// checked on every call and overwritten with zeros before they are freed. Live blocks are
// also registered, so that a stale or foreign handle is refused without its memory being read.
//
// An entry works on a handle through a lease: while any lease on a block is held, the block
// stays allocated. A free that arrives meanwhile retires the handle at once (later calls are
// refused) and the block is destroyed when the last lease ends, so a host thread freeing a key
// never pulls memory from under another thread still reading it.

#include <cstddef>
#include <cstdint>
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

enum class HandleKind { Provider, Key };

// Keeps one registered block alive for the scope of an entry. Empty when the handle was not
// valid.
class HandleLease {
public:
    HandleLease() noexcept = default;
    HandleLease(std::uintptr_t handle, HandleKind kind) noexcept;
    ~HandleLease();
    HandleLease(HandleLease&& other) noexcept;
    HandleLease& operator=(HandleLease&& other) noexcept;
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    explicit operator bool() const noexcept { return handle_ != 0; }
    std::uintptr_t handle() const noexcept { return handle_; }
    // Retires the handle: later leases are refused and the block is destroyed when the last
    // lease ends. False when another caller retired it first.
    bool Retire() noexcept;

private:
    void Release() noexcept;
    std::uintptr_t handle_ = 0;
};

template <class Object>
class ObjectLease {
public:
    ObjectLease() noexcept = default;
    explicit ObjectLease(HandleLease lease) noexcept : lease_(std::move(lease)) {}
    explicit operator bool() const noexcept { return static_cast<bool>(lease_); }
    Object* get() const noexcept { return reinterpret_cast<Object*>(lease_.handle()); }
    Object* operator->() const noexcept { return get(); }
    bool Retire() noexcept { return lease_.Retire(); }

private:
    HandleLease lease_;
};
using ProviderLease = ObjectLease<ProviderObject>;
using KeyLease = ObjectLease<KeyObject>;

// NTE_INVALID_PARAMETER for a name that is too long, NTE_NO_MEMORY when out of memory.
SECURITY_STATUS CreateProviderObject(LPCWSTR name, ProviderObject** provider) noexcept;
// A lease on a valid provider handle; empty for a null, foreign, freed or damaged one.
ProviderLease AcquireProvider(NCRYPT_PROV_HANDLE handle) noexcept;

// A key object with its name copied and no public key yet.
SECURITY_STATUS CreateKeyObject(LPCWSTR name, KeyObject** key) noexcept;
// Frees a key object that was never handed out.
void DestroyKeyObject(KeyObject* key) noexcept;
KeyLease AcquireKey(NCRYPT_KEY_HANDLE handle) noexcept;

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
