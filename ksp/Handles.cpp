/*
 * A process-wide registry, behind one mutex, of the objects handed out as handles, keyed by their
 * address. RegisterHandle stores an object with its kind; a HandleLease finds a live handle of the
 * expected kind, counts itself among its leases and exposes the object while it exists. Retire
 * stops new leases from being granted, and releasing the last lease of a retired entry destroys
 * the object. ReleaseHandleRegistry drops the whole map at library unload.
 */
#include "ksp/Handles.h"

#include <mutex>
#include <unordered_map>

namespace zentrika::ksp {
namespace {

// Objects handed out and not yet destroyed, with the leases held on each. Constant-initialised
// members only: nothing runs when the library is loaded.
struct HandleEntry {
    HandleKind kind;
    std::unique_ptr<HandleObject> object;
    unsigned leases = 0;
    bool retired = false;
};
struct HandleRegistry {
    std::mutex mutex;
    // Created on the first registration, so the registry itself needs no constructor to run.
    std::unordered_map<std::uintptr_t, HandleEntry>* live = nullptr;
};
HandleRegistry g_handles;

}  // namespace

std::uintptr_t RegisterHandle(std::unique_ptr<HandleObject> object, HandleKind kind) {
    // The object's address is the handle, so it is never 0 for an object, and it is unique while
    // the object's entry exists.
    const auto handle = reinterpret_cast<std::uintptr_t>(object.get());
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live == nullptr) {
        g_handles.live = new std::unordered_map<std::uintptr_t, HandleEntry>();
    }
    g_handles.live->emplace(handle, HandleEntry{kind, std::move(object)});
    return handle;
}

void ReleaseHandleRegistry() noexcept {
    std::unordered_map<std::uintptr_t, HandleEntry>* live = nullptr;
    {
        std::lock_guard lock(g_handles.mutex);
        // The map is taken under the lock and deleted outside it; afterwards every new lease stays
        // empty.
        live = std::exchange(g_handles.live, nullptr);
    }
    delete live;
}

HandleLease::HandleLease(std::uintptr_t handle, HandleKind kind) noexcept {
    if (handle == 0) return;
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live == nullptr) return;
    const auto found = g_handles.live->find(handle);
    // A provider handle passed as a key handle, for example, fails the kind check and gives an
    // empty lease.
    if (found == g_handles.live->end() || found->second.retired || found->second.kind != kind) {
        return;
    }
    ++found->second.leases;
    handle_ = handle;
    object_ = found->second.object.get();
}

HandleLease::~HandleLease() {
    Release();
}

HandleLease::HandleLease(HandleLease&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), object_(std::exchange(other.object_, nullptr)) {}

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = std::exchange(other.handle_, 0);
        object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
}

bool HandleLease::Retire() noexcept {
    // Only the first Retire of an entry returns true; the caller's own lease still counts, so the
    // object outlives this call.
    if (handle_ == 0) return false;
    std::lock_guard lock(g_handles.mutex);
    HandleEntry& entry = g_handles.live->at(handle_);
    if (entry.retired) return false;
    entry.retired = true;
    return true;
}

void HandleLease::Release() noexcept {
    if (handle_ == 0) return;
    const std::uintptr_t handle = std::exchange(handle_, 0);
    object_ = nullptr;
    std::unique_ptr<HandleObject> retired;
    {
        std::lock_guard lock(g_handles.mutex);
        const auto found = g_handles.live->find(handle);
        HandleEntry& entry = found->second;
        // With FreeKey's lease and an Encrypt lease both held, FreeKey's release takes the count
        // from 2 to 1 and returns; Encrypt's release reaches 0 and erases the entry.
        if (--entry.leases != 0 || !entry.retired) return;
        retired = std::move(entry.object);
        g_handles.live->erase(found);
    }
    // The last lease of a retired handle: nobody else can reach the object any more, and it is
    // destroyed outside the lock.
}

}  // namespace zentrika::ksp
