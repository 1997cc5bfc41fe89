#pragma once

#include <optional>

#include "platform/SecureBuffer.h"
#include "platform/certstore/CertificateContext.h"

namespace zentrika::platform {

// The content of one store entry file: a UTF-8 JSON object
//   {"Format": "zentrika-certstore-entry", "Version": 1,
//    "Certificate": "<standard Base64 of the DER encoding>",
//    "KeyProvInfo": {"ContainerName": "...", "ProviderName": "...",
//                    "ProviderType": 0, "Flags": 0, "KeySpec": 2}}
// "KeyProvInfo" is left out when the certificate has no key-provider property; an absent name
// is JSON null. Other members are ignored on reading, so later versions can add properties.
Bytes SerializeStoreEntry(const CertificateContext& context);

// None when the content is not a well-formed entry of this format (a damaged entry).
std::optional<CertificateContext> ParseStoreEntry(ByteView content);

}  // namespace zentrika::platform
