#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/api/ApiModels.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::agent {

// The agent's registry of loaded certificates: key name (the certificate's Id, compared
// ordinally and case-sensitively) to its record. The UI thread replaces and shrinks it while
// the pipe thread reads it; one lock guards the map, and no store access happens under it.
// Records are immutable once registered, so a record handed out stays valid and unchanged
// after it is removed.
class CertService : public server::ICertService {
public:
    using Record = std::shared_ptr<const CertificateWithPublicDto>;

    CertService() = default;

    // The Ids of all loaded certificates, in the order of the last UpdateCertificates.
    std::vector<std::string> GetCertificateIds() const;

    // The record loaded under exactly `keyName`; null for blank or unknown names.
    Record GetCertificateInfo(const std::string& keyName) const;

    // The DER encoding of the loaded certificate's entry in the user's personal store, found
    // by the record's Thumbprint; none for blank or unknown names or when the store no longer
    // holds it. A record with an empty Thumbprint is a missing-argument error (`findValue`).
    std::optional<Bytes> GetCertificate(const std::string& keyName) override;

    // Replaces the whole registry with `certificates`, in their order. An absent sequence
    // (`certificates`), an empty Id (`key`) or two records with one Id fail and leave the
    // registry as it was.
    void UpdateCertificates(
        const std::optional<std::vector<CertificateWithPublicDto>>& certificates);

    // Removes the named certificates (blank names and repeats are ignored, and so are unknown
    // names) and returns the records actually removed, in the order of the names. An absent
    // sequence is a missing-argument error naming `certificateIds`.
    std::vector<Record> RemoveCertificates(
        const std::optional<std::vector<std::string>>& certificateIds);

    // Empties the registry.
    void Clear();

private:
    struct Registry {
        std::vector<Record> ordered;
        std::unordered_map<std::string, Record> byId;
    };

    mutable std::mutex lock_;
    Registry registry_;
};

}  // namespace zentrika::agent
