// The heap of a program that holds secrets. The global operator new and delete: every block
// the program's C++ code frees (strings of a parsed answer, a request body, a container's old
// storage) is overwritten before it goes back to the heap. And OpenSSL's wiping heap, installed
// before any static initialiser can make OpenSSL allocate (main checks it again). Linked only
// into the agent programs, never into a library that is loaded by other applications.

#include <cstdlib>
#include <new>

#include "platform/ProcessHardening.h"

namespace {

void* Allocate(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* AllocateNoThrow(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}

// Runs before the initialisers of default priority; a failure here is reported by main's own
// call, which tries again.
__attribute__((constructor(101))) void InstallCryptoHeapEarly() {
    try {
        zentrika::platform::InstallWipingCryptoHeap();
    } catch (...) {
    }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}

void operator delete(void* block) noexcept { zentrika::platform::WipingFree(block); }
void operator delete[](void* block) noexcept { zentrika::platform::WipingFree(block); }
void operator delete(void* block, std::size_t) noexcept { zentrika::platform::WipingFree(block); }
void operator delete[](void* block, std::size_t) noexcept {
    zentrika::platform::WipingFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    zentrika::platform::WipingFree(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    zentrika::platform::WipingFree(block);
}
