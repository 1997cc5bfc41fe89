/*
 * Keeps the loaded certificate records in two views kept in step: an ordered vector for listing
 * and a map by Id for look-up, both guarded by one mutex. UpdateCertificates builds a complete new
 * registry off the lock and publishes it only after every record has passed its checks.
 * RemoveCertificates and Clear edit both views under the lock. GetCertificate resolves a record
 * through GetCertificateInfo, then reads the user's personal store by the record's thumbprint
 * without holding the lock.
 */
#include "agent/certificates/CertService.h"

#include <algorithm>
#include <unordered_set>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/certstore/CertificateStore.h"

namespace zentrika::agent {
namespace {

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), IsAsciiSpace);
}

// The SHA-1 hash written in `thumbprint` (hex in either case, white space anywhere), or none
// when the text is no hash: it then matches no certificate.
std::optional<Bytes> ThumbprintHash(const std::string& thumbprint) {
    std::string hex;
    std::copy_if(thumbprint.begin(), thumbprint.end(), std::back_inserter(hex),
                 [](char c) { return !IsAsciiSpace(c); });
    // crypto::FromHex reports malformed hex as an Error. The catch turns that into none, so
    // GetCertificate answers "not found" instead of failing.
    try {
        return crypto::FromHex(hex);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> CertService::GetCertificateIds() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    ids.reserve(registry_.ordered.size());
    for (const auto& record : registry_.ordered) ids.push_back(record->Id);
    return ids;
}

CertService::Record CertService::GetCertificateInfo(const std::string& keyName) const {
    // Blank names are turned away before the lock is taken, so a name such as "  " yields null
    // just as an unknown one does.
    if (IsBlank(keyName)) return nullptr;
    std::lock_guard guard(lock_);
    const auto it = registry_.byId.find(keyName);
    return it == registry_.byId.end() ? nullptr : it->second;
}

std::optional<Bytes> CertService::GetCertificate(const std::string& keyName) {
    const Record record = GetCertificateInfo(keyName);
    if (!record) return std::nullopt;
    // An empty thumbprint is an error, while a non-empty thumbprint that is not hex yields none at
    // the check below.
    if (record->Thumbprint.empty()) throw Error::MissingArgument("findValue");

    // The lock is released: the store is read by the record's own (immutable) thumbprint.
    const auto hash = ThumbprintHash(record->Thumbprint);
    if (!hash) return std::nullopt;
    const auto store = platform::CertificateStore::OpenCurrentUser("My");
    const auto found = store.FindBySha1(*hash);
    if (!found) return std::nullopt;
    return found->Der();
}

void CertService::UpdateCertificates(
    const std::optional<std::vector<CertificateWithPublicDto>>& certificates) {
    if (!certificates) throw Error::MissingArgument("certificates");
    // Built off the lock. A throw part-way leaves registry_ untouched, because only the final move
    // publishes the new registry.
    Registry next;
    next.ordered.reserve(certificates->size());
    for (const auto& certificate : *certificates) {
        if (certificate.Id.empty()) throw Error::MissingArgument("key");
        auto record = std::make_shared<const CertificateWithPublicDto>(certificate);
        // emplace reports false when the Id is already in the map. With Ids "a", "b", "a", the
        // third item fails and the message names "a".
        if (!next.byId.emplace(record->Id, record).second) {
            throw Error::Argument(
                "key", "An item with the same key has already been added. Key: " + record->Id);
        }
        next.ordered.push_back(std::move(record));
    }
    std::lock_guard guard(lock_);
    registry_ = std::move(next);
}

std::vector<CertService::Record> CertService::RemoveCertificates(
    const std::optional<std::vector<std::string>>& certificateIds) {
    if (!certificateIds) throw Error::MissingArgument("certificateIds");
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& id : *certificateIds) {
        // seen.insert(...).second is false for a repeat, so ["x", " ", "x", "y"] yields names
        // ["x", "y"].
        if (!IsBlank(id) && seen.insert(id).second) names.push_back(id);
    }
    std::vector<Record> removed;
    // With nothing to look up, the lock is never taken.
    if (names.empty()) return removed;

    std::lock_guard guard(lock_);
    for (const auto& name : names) {
        const auto it = registry_.byId.find(name);
        if (it == registry_.byId.end()) continue;
        removed.push_back(it->second);
        registry_.byId.erase(it);
        // std::erase compares shared pointers, so it drops the very record object just taken from
        // the map, which keeps both views in step.
        std::erase(registry_.ordered, removed.back());
    }
    return removed;
}

void CertService::Clear() {
    std::lock_guard guard(lock_);
    registry_.ordered.clear();
    registry_.byId.clear();
}

}  // namespace zentrika::agent
