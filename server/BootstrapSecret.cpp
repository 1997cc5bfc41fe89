#include "server/BootstrapSecret.h"

#include <system_error>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::server {

SecureBytes LoadOrCreateBootstrapSecret(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw Error::Platform("Cannot create the folder " + folder.string() + ": " + ec.message(),
                              ec.value());
    }
    const auto path = folder / kBootstrapSecretFileName;

    if (std::filesystem::exists(path)) {
        SecureBytes stored = platform::ReadWholeFile<SecureBytes>(path);
        // An empty file is what the provider treats as missing; taking it as an empty secret
        // would make every connection fail its proof, so it is replaced like a missing one.
        if (!stored.empty()) {
            try {
                return platform::UnprotectData(stored);
            } catch (const Error&) {
                // Not a blob of ours: the raw bytes are the secret.
                return stored;
            }
        }
    }

    SecureBytes secret = crypto::RandomBytes(kBootstrapSecretLength);
    const Bytes blob = platform::ProtectData(secret, {}, kBootstrapSecretDescription);
    platform::WriteFileAtomic(path, blob, 0600);
    return secret;
}

SecureBytes LoadOrCreateBootstrapSecret() {
    return LoadOrCreateBootstrapSecret(platform::ZentrikaDataFolder());
}

}  // namespace zentrika::server
