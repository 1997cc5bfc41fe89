/*
 * Turns the certificates of the current user's "My" store that are bound to the module's key
 * provider and carry RSA keys into token objects. Each such certificate yields a certificate
 * object, a public key and a private key, which share one TokenKey and one CKA_ID. Refresh reads
 * the store and passes its entries to Update, which rebuilds the handle map on every call but
 * keeps the handles a certificate already had, keyed by its thumbprint and key name. Handles are
 * handed out from nextHandle_ in runs of three: certificate, public key, private key. The module
 * calls these methods under its state lock.
 */
#include "pkcs11/ObjectCatalog.h"

#include <cctype>

#include "pkcs11/Mechanisms.h"
#include "platform/Error.h"
#include "platform/certstore/CertificateFields.h"
#include "platform/certstore/CertificateStore.h"

namespace zentrika::pkcs11 {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsBlank(const std::optional<std::string>& text) {
    // A missing container name and one made only of whitespace both count as blank.
    if (!text) return true;
    for (unsigned char c : *text)
        if (!std::isspace(c)) return false;
    return true;
}

// The key name of a certificate bound to our provider; none for any other certificate.
std::optional<std::string> BoundKeyName(const platform::CertificateContext& context) {
    const auto& info = context.GetKeyProviderInfo();
    // A certificate qualifies only when its provider type is 0, its provider name equals
    // kProviderName ignoring case, and its container name is not blank; that container name
    // becomes the key name.
    if (!info || info->providerType != 0 || !info->providerName ||
        !EqualsIgnoringCase(*info->providerName, kProviderName) || IsBlank(info->containerName))
        return std::nullopt;
    return info->containerName;
}

void SetCommon(Attributes& a, CK_OBJECT_CLASS objectClass, const std::string& label) {
    // Every object lives on the token, is public, and can be neither changed, copied nor
    // destroyed.
    a.SetUlong(CKA_CLASS, objectClass);
    a.SetBool(CKA_TOKEN, true);
    a.SetBool(CKA_PRIVATE, false);  // the token needs no login
    a.SetBool(CKA_MODIFIABLE, false);
    a.SetBool(CKA_COPYABLE, false);
    a.SetBool(CKA_DESTROYABLE, false);
    a.SetText(CKA_LABEL, label);
}

void SetKeyCommon(Attributes& a, const TokenKey& key, const Bytes& subject, const Bytes& spki) {
    a.SetUlong(CKA_KEY_TYPE, CKK_RSA);
    a.Set(CKA_ID, key.id);
    // Empty dates mean none is set.
    a.Set(CKA_START_DATE, {});
    a.Set(CKA_END_DATE, {});
    a.SetBool(CKA_DERIVE, false);
    a.SetBool(CKA_LOCAL, false);
    a.SetUlong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
    a.Set(CKA_SUBJECT, subject);
    a.Set(CKA_MODULUS, key.modulus);
    a.Set(CKA_PUBLIC_EXPONENT, key.exponent);
    a.SetUlong(CKA_MODULUS_BITS, key.bits);
    a.Set(CKA_PUBLIC_KEY_INFO, spki);
}

Bytes MechanismArray(CK_OBJECT_CLASS objectClass) {
    Bytes encoded;
    // CKA_ALLOWED_MECHANISMS holds a raw array of CK_MECHANISM_TYPE values, so each value's bytes
    // are appended in host byte order. Any other class gets an empty array.
    if (objectClass != CKO_PRIVATE_KEY) return encoded;
    for (CK_MECHANISM_TYPE type : SupportedMechanisms()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&type);
        encoded.insert(encoded.end(), bytes, bytes + sizeof type);
    }
    return encoded;
}

std::vector<std::shared_ptr<const TokenObject>> MakeObjects(
    const platform::CertificateContext& context, const std::string& keyName,
    CK_OBJECT_HANDLE first) {
    const auto& certificate = context.Certificate();
    const auto publicKey = certificate.PublicKey();
    auto key = std::make_shared<TokenKey>();
    key->keyName = keyName;
    // The context's SHA-1 hash is the CKA_ID of all three objects, which lets applications pair a
    // certificate with its keys.
    key->id = context.Sha1Hash();
    key->modulus = publicKey.Modulus();
    key->exponent = publicKey.Exponent();
    key->bits = static_cast<CK_ULONG>(publicKey.Bits());
    // Falls back to the whole subject when it has no common name.
    key->label = platform::SubjectCommonName(certificate).value_or(certificate.Subject());
    const Bytes subject = platform::SubjectNameDer(certificate);
    const Bytes spki = publicKey.SubjectPublicKeyInfo();
    const std::string& label = key->label;

    auto cert = std::make_shared<TokenObject>();
    cert->handle = first;
    cert->objectClass = CKO_CERTIFICATE;
    cert->key = key;
    Attributes& c = cert->attributes;
    SetCommon(c, CKO_CERTIFICATE, label);
    c.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    c.SetBool(CKA_TRUSTED, false);
    c.SetUlong(CKA_CERTIFICATE_CATEGORY, 0);  // unspecified
    const Bytes sha1 = context.Sha1Hash();
    // The check value is the first three bytes of that same hash.
    c.Set(CKA_CHECK_VALUE, Bytes(sha1.begin(), sha1.begin() + 3));
    c.Set(CKA_START_DATE, {});
    c.Set(CKA_END_DATE, {});
    c.Set(CKA_PUBLIC_KEY_INFO, spki);
    c.Set(CKA_SUBJECT, subject);
    c.Set(CKA_ID, key->id);
    c.Set(CKA_ISSUER, platform::IssuerNameDer(certificate));
    c.Set(CKA_SERIAL_NUMBER, platform::SerialNumberDer(certificate));
    c.Set(CKA_VALUE, context.Der());
    c.Set(CKA_URL, {});
    c.Set(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
    c.Set(CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
    c.SetUlong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
    c.SetUlong(CKA_NAME_HASH_ALGORITHM, CKM_SHA_1);

    auto pub = std::make_shared<TokenObject>();
    pub->handle = first + 1;
    pub->objectClass = CKO_PUBLIC_KEY;
    pub->key = key;
    Attributes& p = pub->attributes;
    SetCommon(p, CKO_PUBLIC_KEY, label);
    SetKeyCommon(p, *key, subject, spki);
    // Public-key operations are the application's own business: the token offers none.
    p.SetBool(CKA_ENCRYPT, false);
    p.SetBool(CKA_VERIFY, false);
    p.SetBool(CKA_VERIFY_RECOVER, false);
    p.SetBool(CKA_WRAP, false);
    p.SetBool(CKA_TRUSTED, false);

    auto priv = std::make_shared<TokenObject>();
    // The private key is always first + 2, and Update relies on each certificate taking exactly
    // three handles.
    priv->handle = first + 2;
    priv->objectClass = CKO_PRIVATE_KEY;
    priv->key = key;
    Attributes& k = priv->attributes;
    SetCommon(k, CKO_PRIVATE_KEY, label);
    SetKeyCommon(k, *key, subject, spki);
    k.Set(CKA_ALLOWED_MECHANISMS, MechanismArray(CKO_PRIVATE_KEY));
    k.SetBool(CKA_SENSITIVE, true);
    k.SetBool(CKA_DECRYPT, true);
    k.SetBool(CKA_SIGN, true);
    k.SetBool(CKA_SIGN_RECOVER, false);
    k.SetBool(CKA_UNWRAP, false);
    k.SetBool(CKA_EXTRACTABLE, false);
    k.SetBool(CKA_ALWAYS_SENSITIVE, true);
    k.SetBool(CKA_NEVER_EXTRACTABLE, true);
    k.SetBool(CKA_WRAP_WITH_TRUSTED, false);
    k.SetBool(CKA_ALWAYS_AUTHENTICATE, false);
    for (CK_ATTRIBUTE_TYPE secret : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                     CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        k.SetSensitive(secret);

    return {cert, pub, priv};
}

}  // namespace

void ObjectCatalog::Update(const std::vector<platform::CertificateContext>& store) {
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<const TokenObject>> objects;
    for (const auto& context : store) {
        const auto keyName = BoundKeyName(context);
        // Skips certificates not bound to the provider and those without an RSA key.
        if (!keyName || !context.Certificate().HasRsaKey()) continue;
        // Thumbprint and key name are joined with a newline between them to form the identity.
        const std::string identity = context.Thumbprint() + '\n' + *keyName;
        auto known = firstHandles_.find(identity);
        // Handles are reused only while the objects are still in the previous map. After a failed
        // Refresh has emptied that map, the same certificate gets three new handles.
        if (known != firstHandles_.end() && objects_.count(known->second) != 0) {
            for (CK_OBJECT_HANDLE h = known->second; h < known->second + 3; ++h)
                objects[h] = objects_.at(h);
            continue;
        }
        try {
            const CK_OBJECT_HANDLE first = nextHandle_;
            for (auto& object : MakeObjects(context, *keyName, first))
                objects[object->handle] = std::move(object);
            // nextHandle_ advances only after MakeObjects has returned, so a certificate that
            // throws uses no handles.
            nextHandle_ += 3;
            firstHandles_[identity] = first;
        } catch (const Error&) {
            // A certificate whose fields cannot be read is left out, like a damaged entry.
        }
    }
    // Certificates gone from the store drop out here. nextHandle_ never goes back, so their
    // handles are not given to another certificate.
    objects_ = std::move(objects);
}

void ObjectCatalog::Refresh() {
    try {
        Update(platform::CertificateStore::OpenCurrentUser("My").Enumerate());
    } catch (const Error&) {
        // An unreadable store shows as an empty token, and firstHandles_ is kept.
        objects_.clear();
    }
}

void ObjectCatalog::Clear() {
    // Unlike a failed Refresh, Clear also forgets the identities that were seen before.
    objects_.clear();
    firstHandles_.clear();
}

std::shared_ptr<const TokenObject> ObjectCatalog::Find(CK_OBJECT_HANDLE handle) const {
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
}

std::vector<CK_OBJECT_HANDLE> ObjectCatalog::Matching(const CK_ATTRIBUTE* pTemplate,
                                                      CK_ULONG ulCount) const {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& [handle, object] : objects_)
        if (object->attributes.Matches(pTemplate, ulCount)) handles.push_back(handle);
    return handles;
}

}  // namespace zentrika::pkcs11
