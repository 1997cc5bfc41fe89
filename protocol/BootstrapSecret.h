#pragma once

// The per-user secret both ends of the pipe prove knowledge of: "pipe.secret" in the Zentrika
// data folder, holding 32 random bytes as a data-protection blob (description "ZentrikaPipe",
// no entropy), with nothing around it. Bytes that do not unprotect are taken as they are.
//
// One rule for both ends: a secret is exactly 32 bytes. Whoever finds the file missing or
// empty creates it. A file that yields anything else is unusable: the agent, which owns the
// secret for its whole life, replaces it with a fresh one; a client refuses it (and never
// overwrites a secret the running agent may hold).

#include <filesystem>

#include "platform/SecureBuffer.h"

namespace zentrika::protocol {

inline constexpr char kBootstrapSecretFileName[] = "pipe.secret";
inline constexpr char kBootstrapSecretDescription[] = "ZentrikaPipe";
inline constexpr std::size_t kBootstrapSecretLength = 32;

enum class UnusableSecret {
    Replace,  // the agent's rule; it also creates missing parent folders
    Refuse,   // a client's rule: a cryptographic error; it creates only the folder itself
};

enum class SecretSource {
    Read,      // the file held a usable secret
    Created,   // the file was missing or empty and now holds a new secret
    Replaced,  // the file was unusable and now holds a new secret
};

struct LoadedSecret {
    SecureBytes value;  // always kBootstrapSecretLength bytes
    SecretSource source = SecretSource::Read;
};

// Reads "<folder>/pipe.secret", creating the folder (mode 0700) when needed (and, for the
// agent, its missing parents). A new file is
// written whole before it appears under its name (mode 0600), so a reader never sees half a
// blob; when both ends create it at the same moment, the first one's secret wins and the other
// reads it. The file is opened without following a link and without blocking; anything but a
// regular file is unusable. Throws a platform error when the folder or file cannot be read or
// written, a cryptographic error for an unusable secret under the Refuse rule.
LoadedSecret LoadOrCreateBootstrapSecret(const std::filesystem::path& folder,
                                         UnusableSecret whenUnusable);

// True for content that unprotects (or as raw bytes) to exactly 32 bytes; the secret in `out`.
bool SecretFromFileContent(ByteView content, SecureBytes& out);

}  // namespace zentrika::protocol
