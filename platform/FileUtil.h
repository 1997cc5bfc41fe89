#pragma once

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
