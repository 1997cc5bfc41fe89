#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/CertificateContext.h"

namespace zentrika::agent {

// The name under which the key storage provider is registered; every certificate the agent
// places in the store is bound to it.
inline constexpr std::string_view kZentrikaKspProviderName = "Zentrika Key Storage Provider";

// Puts certificates into the current user's personal store ("My") bound to a key storage
// provider, and takes them out again. Stateless: each operation opens the store for itself.
// No private key is ever written to the store: the binding only names the provider and the key.
class CertUtil {
public:
    CertUtil() = delete;

    // Binds `certificate` to `providerName` / `keyName` and adds it to the store, unless the
    // store holds a certificate with the same thumbprint already: that entry is left untouched,
    // whatever its binding. A binding failure ends the import before the store is opened.
    static void ImportCertificateWithKsp(platform::CertificateContext& certificate,
                                         const std::string& keyName,
                                         const std::string& providerName);

    // Attaches the key-provider record (container `keyName`, provider `providerName`, type 0,
    // flags 0, key spec AT_SIGNATURE) to the in-memory certificate. Fails with a platform error
    // "Error asociando certificado al DozuZEZ. Codigo de error: <code>".
    static void SetKeyProviderInfo(platform::CertificateContext& certificate,
                                   const std::string& keyName, const std::string& providerName);

    // The provider name of the certificate's key-provider record. False (and "") when it has
    // none or the name is absent or blank; never fails.
    static bool TryGetProviderName(const platform::CertificateContext& certificate,
                                   std::string& providerName);

    // Every certificate of the store bound to `providerName` (compared ignoring case), with
    // its properties.
    static std::vector<platform::CertificateContext> FindCertificatesByKspProvider(
        std::string_view providerName);
    // Removes every certificate of the store bound to `providerName` (compared ignoring case).
    // Returns how many were selected.
    static std::size_t RemoveCertificatesByKspProvider(std::string_view providerName);

    // Removes the certificates whose thumbprints are given. Spaces are removed from each entry
    // and case is ignored; blank or absent entries are dropped. An absent collection is a
    // missing-argument error naming `thumbprints`; nothing wanted means the store is not even
    // opened. Returns how many were selected.
    static std::size_t RemoveCertificatesByThumbprints(
        const std::optional<std::vector<std::optional<std::string>>>& thumbprints);
    static std::size_t RemoveCertificatesByThumbprints(const std::vector<std::string>& thumbprints);
};

}  // namespace zentrika::agent
