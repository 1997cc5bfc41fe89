/*
 * File helpers for POSIX systems: whole-file and bounded reads that refuse symbolic links and
 * non-regular files, and writes that land through a freshly created temporary file in the same
 * folder. The temporary name ".<name>.tmp-<pid>-<random>" built by TemporaryPathFor is what
 * RemoveLeftoverTemporaryFiles parses to decide which leftovers still belong to a live process.
 * WriteFileAtomic and PublishPrivateFile both create the temporary with WriteFileExclusive, rename
 * or link it into place, and then flush the folder with SyncFolder so that the new name is
 * durable. Errors surface as thrown Error values, and the writers unlink the temporary on failure.
 */
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// Loops because write may accept fewer bytes than asked: each short count advances `done`, and
// EINTR retries the same range. Empty data makes no write call.
void WriteAll(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::FromErrno("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Reads until read returns 0 instead of trusting the size from fstat, so the file is taken up to
// whatever end it has when reading stops. Only the two instantiations below exist, so Buffer must
// be Bytes or SecureBytes.
template <class Buffer>
Buffer ReadWholeFile(const std::filesystem::path& path) {
    // Not blocking: a FIFO or a device put in the file's place opens at once and is refused
    // below instead of hanging the reader. A symbolic link in its place is refused too.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ELOOP) throw Error::Platform(path.string() + " is a symbolic link", ELOOP);
        throw Error::FromErrno("Cannot open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::FromErrno("Cannot inspect " + path.string());
    if (!S_ISREG(st.st_mode)) {
        throw Error::Platform(path.string() + " is not a regular file", EINVAL);
    }
    Buffer out;
    std::uint8_t chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The stack chunk goes through Wipe on both the throwing exit and the normal one.
            Wipe(chunk, sizeof chunk);
            throw Error::FromErrno("Cannot read " + path.string());
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    Wipe(chunk, sizeof chunk);
    return out;
}

template Bytes ReadWholeFile<Bytes>(const std::filesystem::path&);
template SecureBytes ReadWholeFile<SecureBytes>(const std::filesystem::path&);

// O_EXCL with O_NOFOLLOW fails when anything, a symbolic link included, already has the name, so
// an existing file is never written through. `mode` is filtered by the process umask at creation.
// Any failure after creation unlinks the partial file before rethrowing.
void WriteFileExclusive(const std::filesystem::path& path, ByteView data, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw Error::FromErrno("Cannot create " + path.string());
    try {
        WriteAll(fd.get(), data);
        if (::fsync(fd.get()) != 0) throw Error::FromErrno("Cannot flush " + path.string());
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// Example: "/data/key" in process 4321 gives "/data/.key.tmp-4321-" followed by HexUpper of six
// random bytes. The pid must stay the first field after ".tmp-" and be followed by '-', because
// RemoveLeftoverTemporaryFiles reads it back that way. A bare file name has an empty parent, so
// the result is relative to the working folder.
std::filesystem::path TemporaryPathFor(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" +
                                 std::to_string(::getpid()) + "-" +
                                 crypto::HexUpper(crypto::RandomBytes(6)));
}

// An empty folder, which parent_path gives for a bare file name, stands for the working folder.
void SyncFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw Error::FromErrno("Cannot open the folder " + folder.string());
    // A file system that cannot flush a folder (EINVAL) has nothing more to give.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        throw Error::FromErrno("Cannot flush the folder " + folder.string());
}

// The temporary sits in the target's folder, so rename stays on one file system and swaps the name
// in one step: readers see the old or the new content, never a mix. chmod sets the exact `mode`
// that the umask may have narrowed at creation. errno is saved across unlink so that the thrown
// error reports the chmod or rename failure.
void WriteFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode) {
    const auto temp = TemporaryPathFor(path);
    WriteFileExclusive(temp, data, mode);
    if (::chmod(temp.c_str(), mode) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        throw Error::FromErrno("Cannot replace " + path.string());
    }
    SyncFolder(path.parent_path());
}

// Iteration errors end the sweep without throwing.
void RemoveLeftoverTemporaryFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto marker = name.rfind(".tmp-");
        // Only names that start with '.' and have a non-empty part before ".tmp-" qualify. rfind
        // takes the last ".tmp-", so a base name that contains it still parses.
        if (name.empty() || name[0] != '.' || marker == std::string::npos || marker == 0) continue;
        // symlink_status does not follow links, so a symbolic link or a folder with such a name is
        // left alone.
        if (it->symlink_status(ec).type() != std::filesystem::file_type::regular) continue;
        // ".<name>.tmp-<pid>-<random>": kept while that process runs.
        const std::string rest = name.substr(marker + 5);
        char* stop = nullptr;
        // Example: ".key.tmp-4321-ABCD" gives rest "4321-ABCD", pid 4321 and stop on '-', so named
        // is true. ".key.tmp-x" parses no digits and is removed whatever process made it.
        const long pid = std::strtol(rest.c_str(), &stop, 10);
        const bool named = stop != rest.c_str() && *stop == '-' && pid > 0;
        // kill with signal 0 only tests that the process exists, and EPERM means it exists under
        // another user, so that file is kept as well. Any other outcome, such as ESRCH, unlinks
        // the file.
        if (named && (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            continue;
        ::unlink(it->path().c_str());
    }
}

// Missing for ENOENT. Unusable for a symbolic link (ELOOP from O_NOFOLLOW), a socket file (ENXIO),
// anything not regular, or a size above maxSize. Empty for zero bytes, otherwise Present.
// `content` is touched only once the file is known to be a non-empty regular file within the
// limit.
SmallFileState ReadSmallFile(const std::filesystem::path& path, std::size_t maxSize,
                             SecureBytes& content) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return SmallFileState::Missing;
        if (errno == ELOOP || errno == ENXIO) return SmallFileState::Unusable;
        throw Error::FromErrno("Cannot open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::FromErrno("Cannot inspect " + path.string());
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maxSize) {
        return SmallFileState::Unusable;
    }
    if (st.st_size == 0) return SmallFileState::Empty;
    // The buffer is sized from fstat, so bytes added after fstat are not read, and a file that
    // shrinks is cut by the resize below. Example: maxSize 4096 and 100 bytes at fstat, truncated
    // to 60 before the read, yields 60 bytes and Present.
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
    return content.empty() ? SmallFileState::Empty : SmallFileState::Present;
}

// Returns false only when `replace` is false and the name already exists; every other failure
// throws. The file is created with mode 0600, as narrowed by the umask.
bool PublishPrivateFile(const std::filesystem::path& path, ByteView data, bool replace) {
    const auto temp = TemporaryPathFor(path);
    WriteFileExclusive(temp, data, 0600);
    // A hard link names the file only where nothing is; a rename replaces.
    const int rc = replace ? ::rename(temp.c_str(), path.c_str())
                           : ::link(temp.c_str(), path.c_str());
    // errno is captured before unlink, so that the error thrown below reflects the rename or the
    // link.
    const int err = errno;
    // After a link the file has two names, and dropping the temporary leaves only `path`. A
    // successful rename has already consumed the temporary.
    if (!replace || rc != 0) ::unlink(temp.c_str());
    if (rc == 0) {
        SyncFolder(path.parent_path());
        return true;
    }
    if (!replace && err == EEXIST) return false;
    errno = err;
    throw Error::FromErrno("Cannot write " + path.string());
}

// Only the last component is created with mode 0700. Parents made by create_directories get
// default permissions, and their errors show up through the mkdir below. EEXIST is accepted, so a
// folder created elsewhere between the check and mkdir is not an error.
void EnsurePrivateFolder(const std::filesystem::path& folder, bool withParents) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    if (withParents && !folder.parent_path().empty()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error::FromErrno("Cannot create the folder " + folder.string());
    }
}

}  // namespace zentrika::platform
