#pragma once

#include <filesystem>
#include <string_view>

#include "agent/storage/SavedSession.h"
#include "platform/SecretString.h"

namespace zentrika::agent {

// Remembers, for the current user only, the refresh token of a kept session and, on request,
// the master password, in "<user data folder>/Zentrika/credentials.bin". The file is one
// per-user data-protection blob over the compact JSON of a SavedSession. Every operation reads
// and rewrites the whole file; nothing is cached in memory. One process-wide lock serialises
// the operations, so two read-modify-write cycles never lose each other's change.
//
// Reads never fail: a missing, damaged or foreign file reads as nothing remembered. Writes
// report file-system and protection failures to the caller.
class SecureCredentialStore {
public:
    // The store kept in `storagePath` (by default the user's credential file).
    explicit SecureCredentialStore(std::filesystem::path storagePath = DefaultStoragePath());

    // True and the session when a non-blank refresh token is remembered; otherwise false and
    // `session` is left empty.
    bool TryLoad(SavedSession& session);

    // True and the remembered master password (never blank) when one is remembered; otherwise
    // false and `masterPassword` is left empty.
    bool TryLoadMasterPassword(SecretString& masterPassword);

    // Stores the session's refresh token (whatever it is), keeping the remembered master
    // password. The session's master password is ignored.
    void Save(const SavedSession& session);

    // Forgets the refresh token, keeping the master password; deletes the file when nothing
    // remains or when it cannot be read.
    void Clear();

    // Stores the master password, keeping the refresh token. A blank password is an argument
    // error "La contraseña maestra es obligatoria." (argument masterPassword), nothing written.
    void SaveMasterPassword(std::string_view masterPassword);

    // Forgets the master password, keeping the refresh token; deletes the file when nothing
    // remains or when it cannot be read.
    void ClearMasterPassword();

    // The file this store keeps.
    const std::filesystem::path& StoragePath() const { return storagePath_; }
    // "<user data folder>/Zentrika/credentials.bin", computed on each call.
    static std::filesystem::path DefaultStoragePath();

    // The fixed optional entropy bound to every blob of this file (21 ASCII bytes, the same for
    // every installation and user). A blob protected with another value cannot be opened.
    static ByteView Entropy() noexcept;

    static constexpr std::string_view kFileName = "credentials.bin";

private:
    bool TryLoadRaw(SavedSession& session);
    void SaveRaw(const SavedSession& session);
    void SaveOrDelete(const SavedSession& session);
    void DeleteStorageFileIfExists();
    static Bytes Protect(ByteView plain);
    std::filesystem::path storagePath_;
    static SecureBytes Unprotect(ByteView blob);
};

}  // namespace zentrika::agent
