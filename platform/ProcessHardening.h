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

// Gives OpenSSL a secure heap (locked in memory where RLIMIT_MEMLOCK allows, excluded from
// dumps, wiped on free) for private key numbers and the project's secret buffers, and makes
// OpenSSL overwrite every ordinary block it frees or moves. The second part only works before
// OpenSSL allocates anything; false when it was too late (the secure heap is set up anyway).
// Doing it again is harmless.
bool InstallWipingCryptoHeap();

// Both of the above (the wiping part as far as it still can): the first thing an agent
// program's main does.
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
