#pragma once

// The registry of the provider and key handles. It owns every provider and key object handed
// out; a handle is the object's address, and only registered handles of the right kind are
// ever followed, so that a stale or foreign handle is refused without its memory being read.
//
// An entry works on a handle through a lease: while any lease on an object is held, the object
// lives. A free that arrives meanwhile retires the handle at once (later calls are refused) and
// the object is destroyed when the last lease ends, so a host thread freeing a key never pulls
// memory from under another thread still reading it.

#include <cstdint>
#include <memory>
#include <utility>

namespace zentrika::ksp {

enum class HandleKind { Provider, Key };

// A provider or key object, owned by the registry once registered.
class HandleObject {
public:
    virtual ~HandleObject() = default;
};

// Hands `object` to the registry and answers its handle. Throws std::bad_alloc.
std::uintptr_t RegisterHandle(std::unique_ptr<HandleObject> object, HandleKind kind);
// Destroys the registry and every object still in it (library unload).
void ReleaseHandleRegistry() noexcept;

// Keeps one registered object alive for the scope of an entry. Empty when the handle was not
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
    HandleObject* object() const noexcept { return object_; }
    // Retires the handle: later leases are refused and the object is destroyed when the last
    // lease ends. False when another caller retired it first.
    bool Retire() noexcept;

private:
    void Release() noexcept;
    std::uintptr_t handle_ = 0;
    HandleObject* object_ = nullptr;
};

template <class Object>
class ObjectLease {
public:
    ObjectLease() noexcept = default;
    explicit ObjectLease(HandleLease lease) noexcept : lease_(std::move(lease)) {}
    explicit operator bool() const noexcept { return static_cast<bool>(lease_); }
    Object* get() const noexcept { return static_cast<Object*>(lease_.object()); }
    Object* operator->() const noexcept { return get(); }
    bool Retire() noexcept { return lease_.Retire(); }

private:
    HandleLease lease_;
};

}  // namespace zentrika::ksp
