#include "protocol/BootstrapSecret.h"

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"

namespace zentrika::protocol {
namespace {

// Largest file worth reading: a protection blob of 32 bytes is well under this.
constexpr std::size_t kMaxSecretFileSize = 64 * 1024;

}  // namespace

bool SecretFromFileContent(ByteView content, SecureBytes& out) {
    SecureBytes value;
    try {
        value = platform::UnprotectData(content);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Error&) {
        // Not a blob of this user: the raw bytes are the secret.
        value.assign(content.begin(), content.end());
    }
    if (value.size() != kBootstrapSecretLength) return false;
    out = std::move(value);
    return true;
}

LoadedSecret LoadOrCreateBootstrapSecret(const std::filesystem::path& folder,
                                         UnusableSecret whenUnusable) {
    platform::EnsurePrivateFolder(folder, whenUnusable == UnusableSecret::Replace);
    const auto path = folder / kBootstrapSecretFileName;

    // Two rounds at most: a create that loses the race reads the winner's file.
    for (int round = 0; round < 2; ++round) {
        SecureBytes content;
        using platform::SmallFileState;
        const SmallFileState state = platform::ReadSmallFile(path, kMaxSecretFileSize, content);
        LoadedSecret loaded;
        if (state == SmallFileState::Present && SecretFromFileContent(content, loaded.value)) {
            return loaded;
        }
        const bool unusable = state == SmallFileState::Present || state == SmallFileState::Unusable;
        if (unusable && whenUnusable == UnusableSecret::Refuse) {
            throw Error::Cryptographic("The pipe secret file does not hold a usable secret");
        }

        loaded.value = crypto::RandomBytes(kBootstrapSecretLength);
        const Bytes blob =
            platform::ProtectData(loaded.value, {}, kBootstrapSecretDescription);
        // A missing file is created only if still missing; an empty or unusable one is replaced.
        const bool replace = state != SmallFileState::Missing;
        if (platform::PublishPrivateFile(path, blob, replace)) {
            loaded.source = unusable ? SecretSource::Replaced : SecretSource::Created;
            return loaded;
        }
    }
    throw Error::Platform("The pipe secret file keeps changing: " + path.string(), EAGAIN);
}

}  // namespace zentrika::protocol
