#pragma once

// The attributes of one token object and the two ways applications read them: a search
// template that must match, and C_GetAttributeValue's copy-out with its size queries.

#include <map>
#include <optional>
#include <string_view>

#include "pkcs11/Cryptoki.h"
#include "platform/SecureBuffer.h"

namespace zentrika::pkcs11 {

class Attributes {
public:
    void Set(CK_ATTRIBUTE_TYPE type, Bytes encoded);
    void SetBool(CK_ATTRIBUTE_TYPE type, bool flag);
    void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG number);
    void SetText(CK_ATTRIBUTE_TYPE type, std::string_view text);
    // An attribute the object has but never reveals (a private key's numbers).
    void SetSensitive(CK_ATTRIBUTE_TYPE type);

    // The encoded value; null when the object lacks it or it is sensitive.
    const Bytes* Find(CK_ATTRIBUTE_TYPE type) const;
    std::optional<CK_ULONG> FindUlong(CK_ATTRIBUTE_TYPE type) const;

    // True when every attribute of the template is present with exactly the given bytes.
    bool Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

    // Fills the template: a null pValue asks for the size; an absent attribute, a sensitive
    // one or a buffer that is too small gets CK_UNAVAILABLE_INFORMATION as its length and the
    // matching error, and the remaining attributes are still processed.
    CK_RV CopyTo(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

private:
    struct Value {
        Bytes encoded;
        bool sensitive = false;
    };
    std::map<CK_ATTRIBUTE_TYPE, Value> values_;
};

}  // namespace zentrika::pkcs11
