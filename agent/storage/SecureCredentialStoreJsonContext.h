#pragma once

#include <optional>
#include <string_view>

#include "agent/storage/JsonLimits.h"
#include "agent/storage/SavedSession.h"
#include "platform/SecretString.h"

namespace zentrika::agent {

// The JSON form of a SavedSession inside the protected credential file: one compact object,
// {"RefreshToken":...,"MasterPassword":...} in that order, each a string or null. Reading
// matches names without regard to letter case, skips unknown members and leaves missing ones
// at their defaults. Both directions keep the secrets in wiping buffers only (the text is
// parsed in place).
class SecureCredentialStoreJsonContext {
public:
    // No session when the text is the literal null; a JSON error when it is not valid JSON for
    // the record or nests deeper than the limits allow.
    static std::optional<SavedSession> Parse(std::string_view json, const JsonLimits& limits = {});

    // The compact JSON text (UTF-8). A member that is not valid UTF-8 is a format error.
    static SecretString Write(const SavedSession& session);
};

}  // namespace zentrika::agent
