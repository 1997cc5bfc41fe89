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

// Replaces `path` atomically: writes a temporary file beside it (mode `mode`), flushes it and
// renames it over the target, so readers see the old or the new content, never a part.
void WriteFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode);

}  // namespace zentrika::platform
