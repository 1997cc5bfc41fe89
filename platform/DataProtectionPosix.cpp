#include "platform/DataProtection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'Z', 'D', 'P', 'B'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::filesystem::path KeyPath() { return ConfigFolder() / "zentrika" / "protection.key"; }

// Why a key file could not be read that says the file itself is wrong: a link, not a regular
// file, not readable by its user. Anything else (no file descriptor or memory left, an I/O
// error) may pass, and must never make a sound key look damaged and get replaced.
bool IsDamageOfTheFile(const Error& error) {
    switch (error.platformCode()) {
        case ELOOP:
        case EINVAL:
        case EACCES:
        case EPERM:
        case EISDIR:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

// A key file that is a link, not a regular file, unreadable or of the wrong size is damaged,
// all alike; any other failure to read it is reported as it is.
SecureBytes ReadKey(const std::filesystem::path& path) {
    SecureBytes key;
    try {
        key = ReadWholeFile<SecureBytes>(path);
    } catch (const Error& e) {
        if (!IsDamageOfTheFile(e)) throw;
        throw Error::Cryptographic("The data protection key file is damaged");
    }
    if (key.size() != kKeySize) {
        throw Error::Cryptographic("The data protection key file is damaged");
    }
    return key;
}

// Loads the user's master key, creating it on first use. Two processes racing to create it
// agree on one key: each writes a private temporary file and links it into place, and the
// loser reads the winner's.
SecureBytes LoadOrCreateMasterKey() {
    const auto path = KeyPath();
    if (std::filesystem::exists(path)) return ReadKey(path);

    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error::Platform("Cannot create the data protection folder", ec.value());
    ::chmod(path.parent_path().c_str(), 0700);

    SecureBytes key = crypto::RandomBytes(kKeySize);
    const auto temp = TemporaryPathFor(path);
    WriteFileExclusive(temp, key, 0600);
    const int rc = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (rc == 0) {
        SyncFolder(path.parent_path());
        return key;
    }
    if (err == EEXIST) return ReadKey(path);
    errno = err;
    throw Error::FromErrno("Cannot store the data protection key");
}

// Something is at the key's path (also a dangling link or a FIFO).
bool KeyPathTaken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

Bytes AssociatedData(ByteView header, ByteView entropy) {
    Bytes aad(header.begin(), header.end());
    aad.push_back(entropy.empty() ? 0 : 1);
    aad.insert(aad.end(), entropy.begin(), entropy.end());
    return aad;
}

}  // namespace

namespace {
std::atomic<bool> renewalNotTaken{false};
}  // namespace

bool TakeProtectionKeyRenewal() {
    return renewalNotTaken.exchange(false);
}

bool RenewDamagedProtectionKey() {
    const auto path = KeyPath();
    if (!KeyPathTaken(path)) return false;
    try {
        (void)ReadKey(path);
        return false;
    } catch (const Error& e) {
        // Damaged: replaced below. A failure that may pass is the caller's.
        if (e.kind() != ErrorKind::Cryptographic) throw;
    }
    // An empty folder in the key's place holds nothing and goes; one with content is left for
    // the user to look at, and renewing fails on it.
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode)) ::rmdir(path.c_str());
    SecureBytes key = crypto::RandomBytes(kKeySize);
    WriteFileAtomic(path, key, 0600);
    renewalNotTaken.store(true);
    return true;
}

Bytes ProtectData(ByteView data, ByteView entropy, std::string_view description) {
    if (description.size() > 0xFFFF) throw Error::Argument("description", "Description too long");
    Bytes header(kMagic.begin(), kMagic.end());
    header.push_back(kVersion);
    header.push_back(static_cast<std::uint8_t>(description.size() & 0xFF));
    header.push_back(static_cast<std::uint8_t>(description.size() >> 8));
    header.insert(header.end(), description.begin(), description.end());

    SecureBytes key = LoadOrCreateMasterKey();
    SecureBytes nonce = crypto::RandomBytes(kNonceSize);
    auto sealed = crypto::AesGcmEncrypt(key, nonce, data, AssociatedData(header, entropy));

    Bytes blob = std::move(header);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    blob.insert(blob.end(), sealed.tag.begin(), sealed.tag.end());
    return blob;
}

SecureBytes UnprotectData(ByteView blob, ByteView entropy, std::string* description) {
    constexpr std::size_t kFixed = kMagic.size() + 1 + 2;
    if (blob.size() < kFixed + kNonceSize + kTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
        throw Error::Format("The data is not a protected blob");
    }
    if (blob[4] != kVersion) throw Error::Format("Unsupported protected blob version");
    const std::size_t descLength = blob[5] | (static_cast<std::size_t>(blob[6]) << 8);
    if (blob.size() < kFixed + descLength + kNonceSize + kTagSize) {
        throw Error::Format("The protected blob is truncated");
    }
    const std::size_t headerSize = kFixed + descLength;
    ByteView header = blob.first(headerSize);
    ByteView nonce = blob.subspan(headerSize, kNonceSize);
    ByteView tag = blob.last(kTagSize);
    ByteView ciphertext =
        blob.subspan(headerSize + kNonceSize, blob.size() - headerSize - kNonceSize - kTagSize);

    if (!std::filesystem::exists(KeyPath())) {
        throw Error::Cryptographic("No data protection key for this user");
    }
    SecureBytes key = ReadKey(KeyPath());
    SecureBytes plain;
    try {
        plain = crypto::AesGcmDecrypt(key, nonce, ciphertext, tag, AssociatedData(header, entropy));
    } catch (const Error&) {
        throw Error::Cryptographic("The protected data cannot be opened by this user");
    }
    if (description != nullptr) {
        description->assign(reinterpret_cast<const char*>(header.data() + kFixed), descLength);
    }
    return plain;
}

}  // namespace zentrika::platform
