#include "protocol/BootstrapSecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr off_t kMaxSecretFileSize = 64 * 1024;

enum class FileState { Missing, Empty, Unusable, Present };

// The file's content. Missing only when there is no entry under the name; an entry that is not
// a regular file (a FIFO, a socket, a link) is unusable and never blocks the reader.
FileState ReadSecretFile(const std::filesystem::path& path, SecureBytes& content) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return FileState::Missing;
        if (errno == ELOOP || errno == ENXIO) return FileState::Unusable;
        throw Error::FromErrno("Cannot open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::FromErrno("Cannot inspect " + path.string());
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxSecretFileSize) return FileState::Unusable;
    if (st.st_size == 0) return FileState::Empty;
    content.assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::FromErrno("Cannot read " + path.string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content.empty() ? FileState::Empty : FileState::Present;
}

// Writes `blob` under a temporary name, then either links it to `path` only if nothing is
// there (false when something is) or renames it over whatever is there.
bool PublishFile(const std::filesystem::path& path, ByteView blob, bool replace) {
    const auto temp = platform::TemporaryPathFor(path);
    platform::WriteFileExclusive(temp, blob, 0600);
    const int rc = replace ? ::rename(temp.c_str(), path.c_str())
                           : ::link(temp.c_str(), path.c_str());
    const int err = errno;
    if (!replace || rc != 0) ::unlink(temp.c_str());
    if (rc == 0) {
        platform::SyncFolder(path.parent_path());
        return true;
    }
    if (!replace && err == EEXIST) return false;
    errno = err;
    throw Error::FromErrno("Cannot write " + path.string());
}

void EnsureFolder(const std::filesystem::path& folder, bool withParents) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    if (withParents && !folder.parent_path().empty()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error::FromErrno("Cannot create the folder " + folder.string());
    }
}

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
    EnsureFolder(folder, whenUnusable == UnusableSecret::Replace);
    const auto path = folder / kBootstrapSecretFileName;

    // Two rounds at most: a create that loses the race reads the winner's file.
    for (int round = 0; round < 2; ++round) {
        SecureBytes content;
        const FileState state = ReadSecretFile(path, content);
        LoadedSecret loaded;
        if (state == FileState::Present && SecretFromFileContent(content, loaded.value)) {
            return loaded;
        }
        const bool unusable = state == FileState::Present || state == FileState::Unusable;
        if (unusable && whenUnusable == UnusableSecret::Refuse) {
            throw Error::Cryptographic("The pipe secret file does not hold a usable secret");
        }

        loaded.value = crypto::RandomBytes(kBootstrapSecretLength);
        const Bytes blob =
            platform::ProtectData(loaded.value, {}, kBootstrapSecretDescription);
        // A missing file is created only if still missing; an empty or unusable one is replaced.
        const bool replace = state != FileState::Missing;
        if (PublishFile(path, blob, replace)) {
            loaded.source = unusable ? SecretSource::Replaced : SecretSource::Created;
            return loaded;
        }
    }
    throw Error::Platform("The pipe secret file keeps changing: " + path.string(), EAGAIN);
}

}  // namespace zentrika::protocol
