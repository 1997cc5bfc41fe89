#pragma once

// The token's objects, following the user's certificate store: for every certificate bound to
// the key storage provider, a certificate, a public key and a private key sharing one CKA_ID.
// Handles stay the same while a certificate stays in the store and are never given to another
// object, so a handle of a certificate that left the store is simply invalid.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/Attributes.h"
#include "pkcs11/Cryptoki.h"
#include "platform/certstore/CertificateContext.h"

namespace zentrika::pkcs11 {

// The provider name of the binding the agent writes on each certificate it loads.
inline constexpr char kProviderName[] = "Zentrika Key Storage Provider";

// The key behind one bound certificate, as far as the module knows it.
struct TokenKey {
    std::string keyName;  // the binding's container name, sent to the agent
    std::string label;    // CKA_LABEL of its three objects: the certificate's common name
    Bytes id;             // CKA_ID: SHA-1 of the certificate
    Bytes modulus;        // big-endian, no leading zero
    Bytes exponent;
    CK_ULONG bits = 0;
    std::size_t Size() const { return (bits + 7) / 8; }
};

struct TokenObject {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    std::shared_ptr<const TokenKey> key;
    Attributes attributes;
};

class ObjectCatalog {
public:
    // Replaces the objects by those of the certificates bound to the provider in `store`
    // (certificates with an RSA key only). Objects of certificates still there keep their
    // handles.
    void Update(const std::vector<platform::CertificateContext>& store);
    // Update() from the user's personal store "My". A store that cannot be read leaves no
    // objects.
    void Refresh();
    void Clear();

    std::shared_ptr<const TokenObject> Find(CK_OBJECT_HANDLE handle) const;
    // Handles of the objects that match the template, in handle order.
    std::vector<CK_OBJECT_HANDLE> Matching(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

private:
    std::map<std::string, CK_OBJECT_HANDLE> firstHandles_;  // per certificate and key name
    CK_OBJECT_HANDLE nextHandle_ = 1;
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<const TokenObject>> objects_;
};

}  // namespace zentrika::pkcs11
