#pragma once

// Files the way the project needs them: never following a link put in a file's place, never
// waiting on a FIFO or device, replaced atomically. FileUtilPosix.cpp is the Linux face;
// FileUtilWindows.cpp has the small private files (ReadSmallFile, PublishPrivateFile,
// EnsurePrivateFolder) that the provider needs.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include "platform/SecureBuffer.h"

namespace zentrika::platform {

// Owns an open file descriptor (or -1 for none) and closes it when the scope ends.
class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Reads a whole regular file; throws a platform error when it cannot be opened or read, and
// when something else is in its place (a symbolic link, a FIFO, a device), which is never
// followed or waited on.
template <class Buffer = Bytes>
Buffer ReadWholeFile(const std::filesystem::path& path);

// Creates `path` (which must not exist) with `mode` and writes `data` whole.
void WriteFileExclusive(const std::filesystem::path& path, ByteView data, mode_t mode);

// Replaces `path` atomically and durably: writes a temporary file beside it (mode `mode`,
// named by TemporaryPathFor), flushes it, renames it over the target and flushes the folder,
// so readers, and the next start after a crash or a power cut, see the old or the new
// content, never a part.
void WriteFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode);

// What ReadSmallFile found under a name.
enum class SmallFileState {
    Missing,   // no entry under the name
    Empty,     // a regular file with nothing in it
    Unusable,  // something that is not a regular file (a link, a FIFO, a folder), or too large
    Present,   // a regular file; its content was read
};

// Reads a small private file whole into `content` (wiping memory). An entry that is not a
// regular file is unusable and never blocks the reader. Throws a platform error when the file
// cannot be opened or read for another reason.
SmallFileState ReadSmallFile(const std::filesystem::path& path, std::size_t maxSize,
                             SecureBytes& content);

// Writes `data` to a private temporary file beside `path`, then either gives it the name only if
// nothing is there (false when something is) or moves it over whatever is there. Readers see the
// old or the new content, never a part. Throws a platform error when it cannot.
bool PublishPrivateFile(const std::filesystem::path& path, ByteView data, bool replace);

// Creates `folder`, open to its owner only, when it is missing (with its parents when
// `withParents`). Throws a platform error when it cannot.
void EnsurePrivateFolder(const std::filesystem::path& folder, bool withParents);

// A fresh temporary name beside `path` for a file about to replace it:
// ".<name>.tmp-<pid>-<random>", so that a later start can tell a leftover of a writer that is
// gone from a file being written now.
std::filesystem::path TemporaryPathFor(const std::filesystem::path& path);

// Flushes a folder's entries (a rename, link or unlink in it) to the disk.
void SyncFolder(const std::filesystem::path& folder);

// Removes the temporary files a writer that is no longer running left in `folder` (a crash
// between writing and renaming): those named by TemporaryPathFor whose process is gone, and
// ones without a readable process id. Nothing else is touched; a missing folder is fine.
void RemoveLeftoverTemporaryFiles(const std::filesystem::path& folder);

}  // namespace zentrika::platform
