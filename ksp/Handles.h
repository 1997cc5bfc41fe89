#pragma once

// The registry of the provider and key handles. A handle is the address of a heap block that
// begins with its size and a magic number; live blocks are registered, so that a stale or
// foreign handle is refused without its memory being read.
//
// An entry works on a handle through a lease: while any lease on a block is held, the block
// stays allocated. A free that arrives meanwhile retires the handle at once (later calls are
// refused) and the block is destroyed when the last lease ends, so a host thread freeing a key
// never pulls memory from under another thread still reading it.

#include <cstdint>
#include <utility>

namespace zentrika::ksp {

enum class HandleKind { Provider, Key };

// Adds a block to the registry; false when out of memory.
bool RegisterHandle(const void* block, HandleKind kind) noexcept;
// Removes a block that was never handed out.
void UnregisterHandle(const void* block) noexcept;
// Destroys a retired block whose last lease ended; defined beside the objects.
void DestroyHandleBlock(std::uintptr_t handle, HandleKind kind) noexcept;
// Drops the registry itself (library unload).
void ReleaseHandleRegistry() noexcept;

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

}  // namespace zentrika::ksp
