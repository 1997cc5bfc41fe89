#pragma once

// The per-user secret both ends of the pipe prove knowledge of: "pipe.secret" in the Zentrika
// data folder, holding 32 random bytes as a data-protection blob (description "ZentrikaPipe",
// no entropy).

#include <filesystem>

#include "platform/SecureBuffer.h"

namespace zentrika::server {

inline constexpr char kBootstrapSecretFileName[] = "pipe.secret";
inline constexpr char kBootstrapSecretDescription[] = "ZentrikaPipe";
inline constexpr std::size_t kBootstrapSecretLength = 32;

// Reads the secret from "<folder>/pipe.secret": the unprotected content, or the file's raw
// bytes when they do not unprotect (of whatever length). When the file is missing or empty,
// draws 32 random bytes, writes their protection blob as the whole file (mode 0600, replacing
// any file) and returns them. Creates the folder when needed. A failure to read, protect or
// write propagates.
SecureBytes LoadOrCreateBootstrapSecret(const std::filesystem::path& folder);

// The same in ZentrikaDataFolder().
SecureBytes LoadOrCreateBootstrapSecret();

}  // namespace zentrika::server
