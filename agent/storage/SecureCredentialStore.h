#pragma once

#include <filesystem>
#include <string_view>

#include "agent/storage/SavedSession.h"
#include "agent/storage/TextEncoding.h"
#include "platform/SecureBuffer.h"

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
    SecureCredentialStore() = delete;

    // True and the session when a non-blank refresh token is remembered; otherwise false and
    // `session` is left empty.
    static bool TryLoad(SavedSession& session);

    // True and the remembered master password's UTF-16 code units (never empty) when a non-blank
    // one is remembered; otherwise false and `masterPassword` is left empty. The buffer wipes
    // itself when freed; callers that keep it longer wipe it after use.
    static bool TryLoadMasterPassword(SecureUtf16& masterPassword);

    // Stores the session's refresh token (whatever it is), keeping the remembered master
    // password. The session's master password is ignored.
    static void Save(const SavedSession& session);

    // Forgets the refresh token, keeping the master password; deletes the file when nothing
    // remains or when it cannot be read.
    static void Clear();

    // Stores the master password, keeping the refresh token. A blank password is an argument
    // error "La contraseña maestra es obligatoria." (argument masterPassword), nothing written.
    static void SaveMasterPassword(std::string_view masterPassword);

    // Forgets the master password, keeping the refresh token; deletes the file when nothing
    // remains or when it cannot be read.
    static void ClearMasterPassword();

    // "<user data folder>/Zentrika/credentials.bin", computed on each call.
    static std::filesystem::path StoragePath();

    // The fixed optional entropy bound to every blob of this file (21 ASCII bytes, the same for
    // every installation and user). A blob protected with another value cannot be opened.
    static ByteView Entropy() noexcept;

    static constexpr std::string_view kFileName = "credentials.bin";

private:
    static bool TryLoadRaw(SavedSession& session);
    static void SaveRaw(const SavedSession& session);
    static void SaveOrDelete(const SavedSession& session);
    static void DeleteStorageFileIfExists();
    static Bytes Protect(ByteView plain);
    static SecureBytes Unprotect(ByteView blob);
};

}  // namespace zentrika::agent
