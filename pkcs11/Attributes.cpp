/*
 * Stores each attribute of one object as its encoded bytes, keyed by type, in a map where a later
 * Set of the same type replaces the earlier value. The typed setters all go through Set. Readers
 * go through Find, which hides sensitive entries. CopyTo reads the map directly so that it can
 * tell a sensitive attribute from an absent one.
 */
#include "pkcs11/Attributes.h"

#include <cstring>

namespace zentrika::pkcs11 {

void Attributes::Set(CK_ATTRIBUTE_TYPE type, Bytes encoded) {
    values_[type] = Value{std::move(encoded), false};
}

void Attributes::SetBool(CK_ATTRIBUTE_TYPE type, bool flag) {
    Set(type, Bytes{static_cast<std::uint8_t>(flag ? CK_TRUE : CK_FALSE)});
}

void Attributes::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG number) {
    // The CK_ULONG is stored in host byte order at its native width, so FindUlong accepts only
    // values of exactly that length.
    Bytes encoded(sizeof number);
    std::memcpy(encoded.data(), &number, sizeof number);
    Set(type, std::move(encoded));
}

void Attributes::SetText(CK_ATTRIBUTE_TYPE type, std::string_view text) {
    Set(type, Bytes(text.begin(), text.end()));
}

// A sensitive entry keeps no bytes; a later Set of the same type makes it readable again.
void Attributes::SetSensitive(CK_ATTRIBUTE_TYPE type) { values_[type] = Value{{}, true}; }

const Bytes* Attributes::Find(CK_ATTRIBUTE_TYPE type) const {
    const auto found = values_.find(type);
    if (found == values_.end() || found->second.sensitive) return nullptr;
    return &found->second.encoded;
}

std::optional<CK_ULONG> Attributes::FindUlong(CK_ATTRIBUTE_TYPE type) const {
    const Bytes* encoded = Find(type);
    if (encoded == nullptr || encoded->size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG number = 0;
    std::memcpy(&number, encoded->data(), sizeof number);
    return number;
}

bool Attributes::Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& wanted = pTemplate[i];
        const Bytes* have = Find(wanted.type);
        // Lengths must match exactly, so a template value that is a prefix of the stored one does
        // not match; an empty template value matches an empty stored value without pValue being
        // read.
        if (have == nullptr || have->size() != wanted.ulValueLen) return false;
        if (wanted.ulValueLen != 0 &&
            (wanted.pValue == nullptr || std::memcmp(have->data(), wanted.pValue, have->size()) != 0))
            return false;
    }
    return true;
}

CK_RV Attributes::CopyTo(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& attribute = pTemplate[i];
        const auto found = values_.find(attribute.type);
        if (found == values_.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (found->second.sensitive) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (attribute.pValue == nullptr) {
            attribute.ulValueLen = found->second.encoded.size();
        } else if (attribute.ulValueLen < found->second.encoded.size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            const Bytes& encoded = found->second.encoded;
            if (!encoded.empty()) std::memcpy(attribute.pValue, encoded.data(), encoded.size());
            attribute.ulValueLen = encoded.size();
        }
    }
    return result;
}

}  // namespace zentrika::pkcs11
