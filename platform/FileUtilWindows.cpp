/*
 * Windows counterparts of the POSIX file helpers for bounded reads, publishing a private file and
 * creating a folder. UniqueHandle owns the handles, and failures become Error values built from
 * GetLastError, which is read before any cleanup call can overwrite it. Publishing writes a
 * temporary file in the target's folder with WriteNewFile, then moves it into place with
 * MoveFileExW, deleting the temporary on failure.
 */
#include "platform/FileUtil.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// Owns one HANDLE and closes it on destruction unless it is INVALID_HANDLE_VALUE, the value
// CreateFileW returns on failure. Copying is deleted and no move is declared, so a handle stays
// with the object that opened it.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~UniqueHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Reads GetLastError at the moment of the throw, so it has to be called before any other API call
// that could reset the code.
[[noreturn]] void ThrowLastError(const std::string& what) {
    throw Error::Platform(what, ::GetLastError());
}

// Writes `data` whole to a new file (none may be there), flushed to disk; removes it on failure.
void WriteNewFile(const std::filesystem::path& path, ByteView data) {
    // CREATE_NEW fails when the name exists, and share mode 0 keeps other handles off the file
    // while it is written.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) ThrowLastError("Cannot create " + path.string());
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        // Each WriteFile call gets at most 1 MiB, so the count fits a DWORD. Example: 3 MiB plus 5
        // bytes takes four calls, or more if a call writes less than asked.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
        DWORD written = 0;
        ok = ::WriteFile(file.get(), data.data() + done, chunk, &written, nullptr) != 0;
        done += written;
    }
    if (ok) ok = ::FlushFileBuffers(file.get()) != 0;
    if (!ok) {
        // The error code is taken before DeleteFileW, which may change it.
        const DWORD error = ::GetLastError();
        ::DeleteFileW(path.c_str());
        throw Error::Platform("Cannot write " + path.string(), error);
    }
}

}  // namespace

SmallFileState ReadSmallFile(const std::filesystem::path& path, std::size_t maxSize,
                             SecureBytes& content) {
    // A reparse point (a symbolic link, a junction) is opened itself, never followed.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    // Any open error other than a missing file or folder throws.
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return SmallFileState::Missing;
        }
        throw Error::Platform("Cannot open " + path.string(), error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // GetFileType rejects pipes and character devices. FILE_FLAG_BACKUP_SEMANTICS lets a folder
    // open, so a folder lands here as Unusable instead of failing to open, as does a reparse point
    // opened by itself.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        ::GetFileInformationByHandle(file.get(), &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return SmallFileState::Unusable;
    }
    // The size comes in two 32-bit halves. Example: high 1 and low 16 make 4294967312 bytes.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxSize) return SmallFileState::Unusable;
    if (size == 0) return SmallFileState::Empty;
    // `content` is left untouched on every earlier return.
    content.assign(static_cast<std::size_t>(size), 0);
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD read = 0;
        if (::ReadFile(file.get(), content.data() + done,
                       static_cast<DWORD>(content.size() - done), &read, nullptr) == 0) {
            ThrowLastError("Cannot read " + path.string());
        }
        // A zero-byte read means end of file. A file that shrank since its size was taken keeps
        // what arrived, and the resize below cuts the buffer to that.
        if (read == 0) break;
        done += read;
    }
    content.resize(done);
    return content.empty() ? SmallFileState::Empty : SmallFileState::Present;
}

// Returns false only when not replacing and the target already exists. Other failures throw after
// the temporary is deleted.
bool PublishPrivateFile(const std::filesystem::path& path, ByteView data, bool replace) {
    // The file takes the folder's inherited access list: the user's profile folders are open
    // to the user, the system and administrators only.
    // Named as TemporaryPathFor names them on Linux: ".<name>.tmp-<pid>-<random>".
    const auto temp = path.parent_path() /
                      ("." + path.filename().string() + ".tmp-" +
                       std::to_string(::GetCurrentProcessId()) + "-" +
                       crypto::HexUpper(crypto::RandomBytes(6)));
    WriteNewFile(temp, data);
    // Without MOVEFILE_REPLACE_EXISTING the move names the file only where nothing is.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExW(temp.c_str(), path.c_str(), flags) != 0) return true;
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) return false;
    throw Error::Platform("Cannot write " + path.string(), error);
}

// Only the last folder is created here, and nullptr security attributes give it the default access
// list inherited from its parent. Errors of create_directories are not checked; the final
// CreateDirectoryW reports them. ERROR_ALREADY_EXISTS is accepted, so a folder created between the
// check and the call is not an error.
void EnsurePrivateFolder(const std::filesystem::path& folder, bool withParents) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    if (withParents && !folder.parent_path().empty()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
    }
    if (::CreateDirectoryW(folder.c_str(), nullptr) == 0 &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        ThrowLastError("Cannot create the folder " + folder.string());
    }
}

}  // namespace zentrika::platform
