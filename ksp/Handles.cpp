#include "ksp/Handles.h"

#include <mutex>
#include <unordered_map>

namespace zentrika::ksp {
namespace {

// Blocks handed out and not yet destroyed, with the leases held on each. Constant-initialised
// members only: nothing runs when the library is loaded.
struct HandleEntry {
    HandleKind kind;
    unsigned leases = 0;
    bool retired = false;
};
struct HandleRegistry {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, HandleEntry>* live = nullptr;
};
HandleRegistry g_handles;

}  // namespace

bool RegisterHandle(const void* block, HandleKind kind) noexcept {
    try {
        std::lock_guard lock(g_handles.mutex);
        if (g_handles.live == nullptr) {
            g_handles.live = new std::unordered_map<std::uintptr_t, HandleEntry>();
        }
        g_handles.live->insert_or_assign(reinterpret_cast<std::uintptr_t>(block),
                                         HandleEntry{kind});
        return true;
    } catch (...) {
        return false;
    }
}

void UnregisterHandle(const void* block) noexcept {
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live != nullptr) g_handles.live->erase(reinterpret_cast<std::uintptr_t>(block));
}

void ReleaseHandleRegistry() noexcept {
    std::lock_guard lock(g_handles.mutex);
    delete g_handles.live;
    g_handles.live = nullptr;
}

HandleLease::HandleLease(std::uintptr_t handle, HandleKind kind) noexcept {
    if (handle == 0) return;
    std::lock_guard lock(g_handles.mutex);
    if (g_handles.live == nullptr) return;
    const auto found = g_handles.live->find(handle);
    if (found == g_handles.live->end() || found->second.retired || found->second.kind != kind) {
        return;
    }
    ++found->second.leases;
    handle_ = handle;
}

HandleLease::~HandleLease() {
    Release();
}

HandleLease::HandleLease(HandleLease&& other) noexcept : handle_(other.handle_) {
    other.handle_ = 0;
}

HandleLease& HandleLease::operator=(HandleLease&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

bool HandleLease::Retire() noexcept {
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
    HandleKind kind;
    {
        std::lock_guard lock(g_handles.mutex);
        const auto found = g_handles.live->find(handle);
        HandleEntry& entry = found->second;
        if (--entry.leases != 0 || !entry.retired) return;
        kind = entry.kind;
        g_handles.live->erase(found);
    }
    // The last lease of a retired handle: nobody else can reach the block any more.
    DestroyHandleBlock(handle, kind);
}

}  // namespace zentrika::ksp
