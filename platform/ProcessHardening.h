#pragma once

// Start-up measures of a process that holds secrets (the agent programs): other processes of
// the user cannot read its memory, a crash leaves no core, and what the libraries free is
// overwritten first.

#include <cstddef>

namespace zentrika::platform {

// Makes the process non-dumpable (no core file; ptrace and /proc/<pid>/mem closed to the
// user's other processes, open only to a process with CAP_SYS_PTRACE) and sets the core size
// limit to 0. Throws a platform error when the system refuses.
void DisableDumps();

// Makes OpenSSL overwrite every block it frees or moves (decoded keys, big numbers, cipher
// contexts) and gives it a secure heap: locked in memory where RLIMIT_MEMLOCK allows,
// excluded from dumps, wiped on free, used for private key numbers and the project's secret
// buffers. Must run before OpenSSL allocates anything; throws an invalid-state error when it
// is too late.
void InstallWipingCryptoHeap();

// Both of the above, in the order they need: the first thing an agent program's main does.
void HardenAgentProcess();

// Excludes the pages of [data, data + size) from core dumps and locks them in memory where
// the limit allows (best effort). True when they are locked.
bool ProtectSecretPages(void* data, std::size_t size) noexcept;

// free() that overwrites the whole block first (its usable size), for the libraries that take
// the application's memory functions.
void WipingFree(void* block) noexcept;
// realloc() that never leaves the old content behind in a freed block.
void* WipingRealloc(void* block, std::size_t size) noexcept;

}  // namespace zentrika::platform
