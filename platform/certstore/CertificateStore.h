#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/SecureBuffer.h"
#include "platform/certstore/CertificateContext.h"

namespace zentrika::platform {

// A certificate store of the current user, kept in one folder:
//   <UserDataFolder>/zentrika-certstore/<store name>/<THUMBPRINT>
// One file per certificate, named by the 40 upper-case hexadecimal digits of the SHA-1 hash of
// its DER encoding (names are always computed here, never taken from a certificate or a
// caller), holding the DER and its properties (StoreEntryFormat.h). Files are replaced
// atomically, so any process of the user may read the store at any moment; writers of
// different processes are serialised by a lock file. Entries that cannot be read, parsed or
// whose content does not match their name are damaged: skipped, never fatal.
//
// Only what the user alone could have written is trusted: an entry, or the whole folder, that
// belongs to another user or that group or others may write is skipped like a damaged entry,
// and reported through the store's reporter (once per path and reason in a process). Nothing
// is written into such a folder.
//
// An object is a handle on the folder for one operation; it holds no cached entries.
class CertificateStore {
public:
    // An entry or folder skipped because someone else could have written it.
    struct Untrusted {
        std::filesystem::path path;
        std::string reason;
    };
    using Reporter = std::function<void(const Untrusted&)>;
    // Replaces the process-wide reporter (the default writes one line on standard error);
    // returns the previous one.
    static Reporter SetReporter(Reporter reporter);

    // The folder of the store `storeName` of the current user. Agent and tools find the same
    // folder when they run with the same environment (see UserDataFolder()).
    static std::filesystem::path CurrentUserStoreFolder(std::string_view storeName);

    // Opens the store `storeName` ("My": the personal store) of the current user. Its folder is
    // made by the first write, not here: a missing folder is an empty store. Store names are
    // letters and digits only (argument error otherwise).
    static CertificateStore OpenCurrentUser(std::string_view storeName = "My");

    // Opens the store kept in `folder`, creating it when missing.
    static CertificateStore OpenFolder(std::filesystem::path folder);

    const std::filesystem::path& Folder() const { return folder_; }

    // Every readable entry, in thumbprint order.
    std::vector<CertificateContext> Enumerate() const;

    // The entry of the certificate whose SHA-1 hash is `sha1` (20 bytes); none when it is not
    // in the store or its entry is damaged.
    std::optional<CertificateContext> FindBySha1(ByteView sha1) const;

    // Adds the certificate with its properties. When the store holds the same certificate
    // already, that entry is replaced and the new one inherits every property of the old one
    // that `context` does not carry itself.
    void AddReplaceExistingInheritProperties(const CertificateContext& context);

    // Removes the certificate's entry; false when the store did not hold it.
    bool Delete(const CertificateContext& context);

private:
    explicit CertificateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path EntryPath(ByteView sha1) const;
    // The folder opened without following a link, or -1 (reported) when it is not the user's
    // own private folder.
    int OpenTrustedFolder() const;
    // Makes the folders of a current user's store before its first write.
    void MakeFoldersForWriting() const;

    std::filesystem::path folder_;
    bool makeFoldersOnWrite_ = false;
};

}  // namespace zentrika::platform
