/*
 * Binds certificates to a key storage provider, and adds them to, finds them in, or removes them
 * from the current user's personal store. An import first attaches the provider record to the
 * in-memory certificate, then adds it only when no entry with the same SHA-1 hash exists. Removal
 * selects certificates either by provider name, compared ASCII case-insensitively, or by a set of
 * upper-cased thumbprints. RemoveSelected then deletes them one at a time and reports how many
 * were selected.
 */
#include "agent/certificates/CertUtil.h"

#include <algorithm>
#include <set>

#include "platform/Error.h"
#include "platform/certstore/CertificateStore.h"

namespace zentrika::agent {
namespace {

bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Only ASCII a to z are changed. Every other byte, including UTF-8 sequences, passes through as it
// is, so the result does not depend on the locale.
char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return AsciiUpper(c); });
    return out;
}

// Different lengths mean unequal at once. Otherwise each byte pair is compared after upper-casing,
// so "zentrika" equals "ZENTRIKA".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiUpper(x) == AsciiUpper(y);
           });
}

std::size_t RemoveSelected(platform::CertificateStore& store,
                           const std::vector<platform::CertificateContext>& selected) {
    // Deletes in selection order. If Delete throws, the exception propagates and the later entries
    // are not deleted.
    for (const auto& certificate : selected) store.Delete(certificate);
    return selected.size();
}

}  // namespace

void CertUtil::SetKeyProviderInfo(platform::CertificateContext& certificate,
                                  const std::string& keyName, const std::string& providerName) {
    platform::KeyProviderInfo record;
    record.containerName = keyName;
    record.providerName = providerName;
    record.providerType = 0;
    record.flags = 0;
    record.keySpec = platform::kKeySpecSignature;
    try {
        certificate.SetKeyProviderInfo(record);
    } catch (const Error& error) {
        // The platform code is kept both in the message and in the rethrown error. A code of 5,
        // for example, ends the message with "Codigo de error: 5".
        const std::int64_t code = error.platformCode();
        throw Error::Platform(
            "Error asociando certificado al DozuZEZ. Codigo de error: " + std::to_string(code),
            code);
    }
}

void CertUtil::ImportCertificateWithKsp(platform::CertificateContext& certificate,
                                        const std::string& keyName,
                                        const std::string& providerName) {
    SetKeyProviderInfo(certificate, keyName, providerName);
    auto store = platform::CertificateStore::OpenCurrentUser("My");
    // Entries are keyed by thumbprint, so the look-up among all certificates is one read.
    if (!store.FindBySha1(certificate.Sha1Hash())) {
        // Added after SetKeyProviderInfo, so the stored copy carries the binding set just above.
        store.AddReplaceExistingInheritProperties(certificate);
    }
}

bool CertUtil::TryGetProviderName(const platform::CertificateContext& certificate,
                                  std::string& providerName) {
    // Cleared first, so every false return leaves providerName empty, whatever the caller passed
    // in.
    providerName.clear();
    const auto& record = certificate.GetKeyProviderInfo();
    // Three cases give false: no record, a record without a provider name, or a name made only of
    // white space.
    if (!record || !record->providerName || IsBlank(*record->providerName)) return false;
    providerName = *record->providerName;
    return true;
}

std::vector<platform::CertificateContext> CertUtil::FindCertificatesByKspProvider(
    std::string_view providerName) {
    const auto store = platform::CertificateStore::OpenCurrentUser("My");
    std::vector<platform::CertificateContext> selected;
    for (auto& certificate : store.Enumerate()) {
        std::string name;
        if (TryGetProviderName(certificate, name) && EqualsIgnoringCase(name, providerName)) {
            // Each match is moved out of the enumeration into the result. Non-matches go away with
            // the loop variable.
            selected.push_back(std::move(certificate));
        }
    }
    return selected;
}

std::size_t CertUtil::RemoveCertificatesByKspProvider(std::string_view providerName) {
    auto store = platform::CertificateStore::OpenCurrentUser("My");
    const std::vector<platform::CertificateContext> selected =
        FindCertificatesByKspProvider(providerName);
    return RemoveSelected(store, selected);
}

std::size_t CertUtil::RemoveCertificatesByThumbprints(
    const std::optional<std::vector<std::optional<std::string>>>& thumbprints) {
    if (!thumbprints) throw Error::MissingArgument("thumbprints");
    // Kept upper case, so that the set compares ignoring case.
    std::set<std::string> wanted;
    for (const auto& entry : *thumbprints) {
        // Absent and blank entries are skipped, so a list made only of such entries returns 0
        // without opening the store.
        if (!entry || IsBlank(*entry)) continue;
        std::string compact;
        // Only the ' ' character is dropped before upper-casing, so "ab cd" and "ABCD" give the
        // same key "ABCD".
        std::copy_if(entry->begin(), entry->end(), std::back_inserter(compact),
                     [](char c) { return c != ' '; });
        wanted.insert(AsciiUpper(compact));
    }
    if (wanted.empty()) return 0;

    auto store = platform::CertificateStore::OpenCurrentUser("My");
    std::vector<platform::CertificateContext> selected;
    for (auto& certificate : store.Enumerate()) {
        const auto thumbprint = certificate.Thumbprint();
        // Blank store thumbprints are never selected. Each hit is moved into the selection.
        if (!IsBlank(thumbprint) && wanted.contains(thumbprint)) {
            selected.push_back(std::move(certificate));
        }
    }
    return RemoveSelected(store, selected);
}

std::size_t CertUtil::RemoveCertificatesByThumbprints(const std::vector<std::string>& thumbprints) {
    // Wraps each string as a present optional and calls the main overload, so neither the
    // collection nor any entry is absent.
    return RemoveCertificatesByThumbprints(
        std::vector<std::optional<std::string>>(thumbprints.begin(), thumbprints.end()));
}

}  // namespace zentrika::agent
