/*
 * Keeps a SavedSession in one file whose JSON is encrypted by the platform's data protection with
 * a fixed entropy value. Every public operation takes one process-wide mutex, reads the whole
 * stored session, changes one member and writes it back. This lets the refresh token and master
 * password be saved and cleared separately without losing each other. An unreadable or damaged
 * file reads as an empty session. Clearing a member deletes the file once neither holds text, and
 * the clear operations delete a file they cannot read.
 */
#include "agent/storage/SecureCredentialStore.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "agent/storage/SecureCredentialStoreJsonContext.h"
#include "agent/storage/TextEncoding.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::agent {
namespace {

// Binds the blobs to this file's purpose; not a key (the per-user protection key is).
constexpr std::string_view kEntropy = "ZentrikaClientSession";
// Pins the entropy text's length, so changing it breaks compilation here.
static_assert(kEntropy.size() == 21);

// Owner read and write only.
constexpr mode_t kFileMode = 0600;

// Serialises every operation of the store within the process.
std::mutex& StoreMutex() {
    static std::mutex mutex;
    return mutex;
}

// An absent member and a blank one both count as holding nothing.
bool HasText(const std::optional<SecretString>& member) {
    return member && !IsBlank(*member);
}

}  // namespace

ByteView SecureCredentialStore::Entropy() noexcept {
    return AsBytes(kEntropy);
}

std::filesystem::path SecureCredentialStore::DefaultStoragePath() {
    return platform::ZentrikaDataFolder() / kFileName;
}

SecureCredentialStore::SecureCredentialStore(std::filesystem::path storagePath)
    : storagePath_(std::move(storagePath)) {}

// Succeeds only when a refresh token with text is stored; otherwise the caller's session is reset
// to defaults, so a failed load leaves no earlier secrets in it.
bool SecureCredentialStore::TryLoad(SavedSession& session) {
    std::lock_guard lock(StoreMutex());
    SavedSession stored;
    if (TryLoadRaw(stored) && HasText(stored.RefreshToken)) {
        session = std::move(stored);
        return true;
    }
    session = SavedSession();
    return false;
}

bool SecureCredentialStore::TryLoadMasterPassword(SecretString& masterPassword) {
    std::lock_guard lock(StoreMutex());
    // Cleared first, so on false the caller holds no earlier password.
    masterPassword.Clear();
    SavedSession stored;
    if (!TryLoadRaw(stored) || !HasText(stored.MasterPassword)) return false;
    masterPassword = std::move(*stored.MasterPassword);
    return true;
}

void SecureCredentialStore::Save(const SavedSession& session) {
    std::lock_guard lock(StoreMutex());
    SavedSession stored;
    TryLoadRaw(stored);  // nothing readable: start from an empty session
    // Only the refresh token comes from the argument; the stored master password is kept, and
    // session.MasterPassword is ignored.
    stored.RefreshToken = session.RefreshToken;
    SaveRaw(stored);
}

void SecureCredentialStore::Clear() {
    std::lock_guard lock(StoreMutex());
    SavedSession stored;
    // A file that cannot be read is deleted rather than rewritten, which also drops any master
    // password it held.
    if (TryLoadRaw(stored)) {
        stored.RefreshToken = SecretString();
        SaveOrDelete(stored);
    } else {
        DeleteStorageFileIfExists();
    }
}

void SecureCredentialStore::SaveMasterPassword(std::string_view masterPassword) {
    // Checked before the lock is taken; a blank password is an argument error and is never stored.
    if (IsBlank(masterPassword)) {
        throw Error::Argument("masterPassword", "La contraseña maestra es obligatoria.");
    }
    std::lock_guard lock(StoreMutex());
    SavedSession stored;
    TryLoadRaw(stored);  // nothing readable: start from an empty session
    // The refresh token read from the file is written back unchanged.
    stored.MasterPassword = masterPassword;
    SaveRaw(stored);
}

void SecureCredentialStore::ClearMasterPassword() {
    std::lock_guard lock(StoreMutex());
    SavedSession stored;
    if (TryLoadRaw(stored)) {
        stored.MasterPassword = SecretString();
        SaveOrDelete(stored);
    } else {
        DeleteStorageFileIfExists();
    }
}

bool SecureCredentialStore::TryLoadRaw(SavedSession& session) {
    try {
        const auto path = StoragePath();
        std::error_code ec;
        // An error from exists counts as no file.
        if (!std::filesystem::exists(path, ec)) return false;
        const SecureBytes json = Unprotect(platform::ReadWholeFile<Bytes>(path));
        std::optional<SavedSession> parsed = SecureCredentialStoreJsonContext::Parse(
            std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
        // Text that parses to nothing usable gives false; on every false path `session` is
        // untouched, which lets Save and SaveMasterPassword start from a default session.
        if (!parsed) return false;
        session = std::move(*parsed);
        return true;
    } catch (...) {
        // Unreadable, locked, foreign or damaged: nothing is remembered; the file stays.
        return false;
    }
}

void SecureCredentialStore::SaveRaw(const SavedSession& session) {
    const SecretString json = SecureCredentialStoreJsonContext::Write(session);
    // The JSON stays in a SecretString, and only the protected blob reaches the disk.
    const Bytes blob = Protect(AsBytes(json));

    const auto path = StoragePath();
    std::error_code ec;
    // Failure here becomes a platform error naming the folder instead of a filesystem exception.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        throw Error::Platform("Cannot create the folder " + path.parent_path().string(),
                              ec.value());
    }
    // A temporary file renamed over the old one: a crash never leaves a truncated file.
    platform::WriteFileAtomic(path, blob, kFileMode);
}

void SecureCredentialStore::SaveOrDelete(const SavedSession& session) {
    // With neither secret left, the file is removed instead of being rewritten empty.
    if (!HasText(session.RefreshToken) && !HasText(session.MasterPassword)) {
        DeleteStorageFileIfExists();
    } else {
        SaveRaw(session);
    }
}

void SecureCredentialStore::DeleteStorageFileIfExists() {
    const auto path = StoragePath();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // A file that is already gone is the goal, not an error; any other removal failure throws.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw Error::Platform("Cannot delete " + path.string(), ec.value());
    }
}

Bytes SecureCredentialStore::Protect(ByteView plain) {
    return platform::ProtectData(plain, Entropy());
}

SecureBytes SecureCredentialStore::Unprotect(ByteView blob) {
    return platform::UnprotectData(blob, Entropy());
}

}  // namespace zentrika::agent
