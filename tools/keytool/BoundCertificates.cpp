/*
 * Finds certificates in the current user's store "My" whose key-provider info names a key storage
 * provider, and picks one by thumbprint or by key name. AsBound is the single filter: provider
 * type 0 and non-blank provider and container names. Selection by thumbprint scans the store
 * itself, so it can tell a missing certificate from an unbound one. Selection by key name looks
 * only at bound certificates and demands exactly one match.
 */
#include "tools/keytool/BoundCertificates.h"

#include <cctype>

#include "platform/certstore/CertificateStore.h"
#include "tools/keytool/KeyToolError.h"

namespace zentrika::keytool {
namespace {

// An absent value counts as blank, like an empty or whitespace-only string.
bool IsBlank(const std::optional<std::string>& text) {
    if (!text) return true;
    for (unsigned char c : *text)
        if (!std::isspace(c)) return false;
    return true;
}

std::optional<BoundCertificate> AsBound(const platform::CertificateContext& context) {
    const auto& info = context.GetKeyProviderInfo();
    if (!info || info->providerType != 0 || IsBlank(info->providerName) ||
        IsBlank(info->containerName))
        return std::nullopt;
    return BoundCertificate{context, context.Thumbprint(), context.Certificate().Subject(),
                            *info->containerName, *info->providerName};
}

[[noreturn]] void NotFound(const std::string& message) {
    throw KeyToolError(ExitCode::CertificateNotFound, message);
}

}  // namespace

std::vector<BoundCertificate> ListBoundCertificates() {
    std::vector<BoundCertificate> bound;
    for (const auto& context : platform::CertificateStore::OpenCurrentUser("My").Enumerate()) {
        if (auto certificate = AsBound(context)) bound.push_back(std::move(*certificate));
    }
    return bound;
}

std::string NormalizeThumbprint(std::string_view thumbprint) {
    std::string normalized;
    for (char c : thumbprint) {
        // Only the space character is dropped; a tab or colon stays and makes the thumbprint fail
        // to match.
        if (c == ' ') continue;
        normalized.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return normalized;
}

BoundCertificate SelectCertificate(const CertificateSelection& selection) {
    if (selection.thumbprint) {
        const std::string wanted = NormalizeThumbprint(*selection.thumbprint);
        for (const auto& context : platform::CertificateStore::OpenCurrentUser("My").Enumerate()) {
            if (context.Thumbprint() != wanted) continue;
            if (auto certificate = AsBound(context)) return std::move(*certificate);
            // The first certificate with the wanted thumbprint decides. If it is unbound, the
            // search stops with an error instead of looking further.
            NotFound("certificate " + wanted + " is not bound to a key storage provider");
        }
        NotFound("no certificate with thumbprint " + wanted + " in the store");
    }
    if (!selection.keyName) NotFound("no certificate selected");
    std::vector<BoundCertificate> matches;
    // Key names compare exactly, with no case folding or trimming.
    for (auto& certificate : ListBoundCertificates()) {
        if (certificate.keyName == *selection.keyName) matches.push_back(std::move(certificate));
    }
    if (matches.empty()) NotFound("no certificate bound under key name " + *selection.keyName);
    if (matches.size() > 1)
        NotFound("several certificates are bound under key name " + *selection.keyName +
                 "; select one by --thumbprint");
    return std::move(matches.front());
}

}  // namespace zentrika::keytool
