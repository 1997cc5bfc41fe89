#include "platform/certstore/CertificateStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>
#include <utility>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/certstore/StoreEntryFormat.h"

namespace zentrika::platform {
namespace {

constexpr char kStoresFolderName[] = "zentrika-certstore";
constexpr char kLockFileName[] = ".lock";
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kThumbprintLength = 2 * kSha1Size;
// Far above any certificate; a bigger file is damaged and is not read into memory.
constexpr off_t kMaxEntrySize = 1 << 20;

bool IsEntryName(std::string_view name) {
    return name.size() == kThumbprintLength && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

void MakePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error::FromErrno("Cannot create the certificate store folder " + folder.string());
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        throw Error::FromErrno("Cannot open the certificate store folder " + folder.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        throw Error::Platform(folder.string() + " is not a folder", ENOTDIR);
    }
}

std::mutex g_reporterMutex;
CertificateStore::Reporter g_reporter;
std::set<std::pair<std::string, std::string>> g_reported;

void Report(const std::filesystem::path& path, const std::string& reason) {
    CertificateStore::Reporter reporter;
    {
        std::lock_guard lock(g_reporterMutex);
        if (!g_reported.emplace(path.string(), reason).second) return;
        reporter = g_reporter;
    }
    if (reporter) {
        reporter({path, reason});
    } else {
        std::fprintf(stderr, "zentrika: certificate store: %s skipped: %s\n", path.c_str(),
                     reason.c_str());
    }
}

// Why a file or folder is not trusted, or empty when only the user could have written it.
std::string DistrustOf(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return {};
}

// The entry's bytes, or none when it is missing or not a readable regular file of sane size.
// Symbolic links are not followed: nothing outside the store's folder is ever read. An entry
// someone else could have written is skipped and reported.
std::optional<Bytes> ReadEntryFile(int folderFd, const std::filesystem::path& path) {
    UniqueFd fd(::openat(folderFd, path.filename().c_str(),
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEntrySize) {
        return std::nullopt;
    }
    if (const std::string distrust = DistrustOf(st); !distrust.empty()) {
        Report(path, distrust);
        return std::nullopt;
    }
    Bytes content;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.insert(content.end(), chunk, chunk + n);
        if (content.size() > static_cast<std::size_t>(kMaxEntrySize)) return std::nullopt;
    }
    return content;
}

// Entries parsed before, by their exact bytes: the agent looks up the same entry for every
// public-key request, and parsing (JSON, Base64, X.509 with its key) costs far more than
// reading the file. Keyed by content, never by file name or time stamps, so a removed,
// replaced or rewritten entry is never answered from here. Certificates are public data.
class ParsedEntries {
public:
    std::optional<CertificateContext> Parse(const Bytes& content) {
        {
            std::lock_guard lock(mutex_);
            if (const auto it = parsed_.find(content); it != parsed_.end()) return it->second;
        }
        std::optional<CertificateContext> context = ParseStoreEntry(content);
        if (!context) return std::nullopt;  // damaged entries are not remembered
        std::lock_guard lock(mutex_);
        if (parsed_.size() >= kMaxEntries) parsed_.clear();
        parsed_.emplace(content, *context);
        return context;
    }

private:
    static constexpr std::size_t kMaxEntries = 256;
    std::mutex mutex_;
    std::map<Bytes, CertificateContext> parsed_;
};

ParsedEntries& Parsed() {
    static ParsedEntries parsed;
    return parsed;
}

// Reads and checks one entry: damaged when unreadable, unparsable, or holding a certificate
// other than the one its name says.
std::optional<CertificateContext> LoadEntry(int folderFd, const std::filesystem::path& path) {
    const auto content = ReadEntryFile(folderFd, path);
    if (!content) return std::nullopt;
    auto context = Parsed().Parse(*content);
    if (!context || context->Thumbprint() != path.filename().string()) return std::nullopt;
    return context;
}

// Exclusive lock on the store's lock file for one read-modify-write, across processes.
class StoreWriteLock {
public:
    explicit StoreWriteLock(const std::filesystem::path& folder)
        : fd_(::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600)) {
        if (fd_.get() < 0) throw Error::FromErrno("Cannot open the certificate store lock");
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw Error::FromErrno("Cannot lock the certificate store");
        }
    }

private:
    UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

std::filesystem::path CertificateStore::CurrentUserStoreFolder(std::string_view storeName) {
    const bool valid =
        !storeName.empty() && std::all_of(storeName.begin(), storeName.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
    if (!valid) throw Error::Argument("storeName", "Invalid certificate store name");
    return UserDataFolder() / kStoresFolderName / std::string(storeName);
}

CertificateStore CertificateStore::OpenCurrentUser(std::string_view storeName) {
    // Nothing is made here: every program that loads the provider or the module opens the
    // store, and a store without its folder is simply empty until the agent adds to it.
    CertificateStore store(CurrentUserStoreFolder(storeName));
    store.makeFoldersOnWrite_ = true;
    return store;
}

void CertificateStore::MakeFoldersForWriting() const {
    if (!makeFoldersOnWrite_) return;
    std::error_code ec;
    std::filesystem::create_directories(folder_.parent_path().parent_path(), ec);
    if (ec) {
        throw Error::Platform("Cannot create the user data folder " + folder_.string(), ec.value());
    }
    MakePrivateFolder(folder_.parent_path());
    MakePrivateFolder(folder_);
}

CertificateStore CertificateStore::OpenFolder(std::filesystem::path folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) {
        throw Error::Platform("Cannot create the certificate store folder " + folder.string(),
                              ec.value());
    }
    MakePrivateFolder(folder);
    return CertificateStore(std::move(folder));
}

std::filesystem::path CertificateStore::EntryPath(ByteView sha1) const {
    return folder_ / crypto::HexUpper(sha1);
}

CertificateStore::Reporter CertificateStore::SetReporter(Reporter reporter) {
    std::lock_guard lock(g_reporterMutex);
    g_reported.clear();
    return std::exchange(g_reporter, std::move(reporter));
}

int CertificateStore::OpenTrustedFolder() const {
    const int fd =
        ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A store whose folder was never made holds nothing.
    if (fd < 0 && errno == ENOENT && makeFoldersOnWrite_) return -1;
    if (fd < 0) throw Error::FromErrno("Cannot open the certificate store " + folder_.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw Error::Platform("Cannot inspect the certificate store " + folder_.string(), err);
    }
    if (const std::string distrust = DistrustOf(st); !distrust.empty()) {
        ::close(fd);
        Report(folder_, "the store folder is " + distrust + "; none of its entries is used");
        return -1;
    }
    return fd;
}

std::vector<CertificateContext> CertificateStore::Enumerate() const {
    const int folderFd = OpenTrustedFolder();
    if (folderFd < 0) return {};
    UniqueFd folder(folderFd);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(::dup(folder.get())), &::closedir);
    if (!dir) throw Error::FromErrno("Cannot list the certificate store " + folder_.string());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* item = ::readdir(dir.get())) {
        if (IsEntryName(item->d_name)) names.emplace_back(item->d_name);
    }
    if (errno != 0) throw Error::FromErrno("Cannot list the certificate store " + folder_.string());
    std::sort(names.begin(), names.end());

    std::vector<CertificateContext> contexts;
    for (const auto& name : names) {
        if (auto context = LoadEntry(folder.get(), folder_ / name)) {
            contexts.push_back(std::move(*context));
        }
    }
    return contexts;
}

std::optional<CertificateContext> CertificateStore::FindBySha1(ByteView sha1) const {
    if (sha1.size() != kSha1Size) return std::nullopt;
    const int folderFd = OpenTrustedFolder();
    if (folderFd < 0) return std::nullopt;
    UniqueFd folder(folderFd);
    return LoadEntry(folder.get(), EntryPath(sha1));
}

void CertificateStore::AddReplaceExistingInheritProperties(const CertificateContext& context) {
    MakeFoldersForWriting();
    if (const int folderFd = OpenTrustedFolder(); folderFd >= 0) {
        ::close(folderFd);
    } else {
        throw Error::Platform("The certificate store " + folder_.string() +
                                  " is not a private folder of this user",
                              EACCES);
    }
    StoreWriteLock lock(folder_);
    CertificateContext entry = context;
    if (!entry.GetKeyProviderInfo()) {
        if (const auto existing = FindBySha1(context.Sha1Hash())) {
            if (const auto& inherited = existing->GetKeyProviderInfo()) {
                entry.SetKeyProviderInfo(*inherited);
            }
        }
    }
    WriteFileAtomic(EntryPath(context.Sha1Hash()), SerializeStoreEntry(entry), 0600);
}

bool CertificateStore::Delete(const CertificateContext& context) {
    std::error_code ec;
    if (makeFoldersOnWrite_ && !std::filesystem::exists(folder_, ec)) return false;
    StoreWriteLock lock(folder_);
    if (::unlink(EntryPath(context.Sha1Hash()).c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw Error::FromErrno("Cannot delete the certificate from the store");
}

}  // namespace zentrika::platform
