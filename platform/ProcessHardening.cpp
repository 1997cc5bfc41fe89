/*
 * Overwrites heap blocks before they are released and keeps a secret-holding process out of dumps.
 * WipingFree and WipingRealloc wipe a block's whole usable size before freeing it. The Crypto
 * adapters route OpenSSL's allocator through them once InstallWipingCryptoHeap succeeds, which
 * g_cryptoHeapInstalled records. HardenAgentProcess installs them before DisableDumps.
 */
#include "platform/ProcessHardening.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {


// Allocation needs no wiping, so only realloc and free differ from the defaults; the file and line
// arguments are ignored.
void* CryptoMalloc(std::size_t size, const char*, int) { return std::malloc(size); }

void* CryptoRealloc(void* block, std::size_t size, const char*, int) {
    return WipingRealloc(block, size);
}

void CryptoFree(void* block, const char*, int) { WipingFree(block); }

std::atomic<bool> g_cryptoHeapInstalled{false};

}  // namespace

void WipingFree(void* block) noexcept {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, ::malloc_usable_size(block));
    std::free(block);
}

void* WipingRealloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) return std::malloc(size);
    if (size == 0) {
        WipingFree(block);
        return nullptr;
    }
    const std::size_t old = ::malloc_usable_size(block);
    // A shrink, or a growth within the usable size, keeps the block in place, so no unwiped copy
    // is left.
    if (size <= old) return block;
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;  // the old block stays valid, as realloc leaves it
    // The whole old usable size fits, because size is larger than old here.
    std::memcpy(moved, block, old);
    WipingFree(block);
    return moved;
}

bool ProtectSecretPages(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return false;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds outward to whole pages: with 4096-byte pages, 100 bytes at 0x1ff0 cover 0x1000 to
    // 0x3000, two pages.
    const auto first = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTDUMP);
    return ::mlock(reinterpret_cast<void*>(first), end - first) == 0;
}

void DisableDumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw Error::FromErrno("prctl(PR_SET_DUMPABLE)");
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) throw Error::FromErrno("setrlimit(RLIMIT_CORE)");
}

bool InstallWipingCryptoHeap() {
    // Repeat calls return at once after a success; after a refusal, each call tries the install
    // again.
    if (g_cryptoHeapInstalled.load()) return true;
    // Refused once OpenSSL has allocated: a shared library that initialises OpenSSL when it is
    // loaded (libssl, through libcurl) does so before any code of the program runs.
    const bool wiping = CRYPTO_set_mem_functions(&CryptoMalloc, &CryptoRealloc, &CryptoFree) == 1;
    g_cryptoHeapInstalled = wiping;
    return wiping;
}

void HardenAgentProcess() {
    InstallWipingCryptoHeap();
    DisableDumps();
}

}  // namespace zentrika::platform
