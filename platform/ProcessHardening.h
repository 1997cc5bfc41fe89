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

// Makes OpenSSL overwrite every block it frees or moves. Only works before OpenSSL allocates
// anything; false when it was too late (libssl initialises OpenSSL when it is loaded).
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
