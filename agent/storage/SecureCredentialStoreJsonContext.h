#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/storage/SavedSession.h"

namespace zentrika::agent {

// The JSON form of a SavedSession inside the protected credential file: one compact object,
// {"RefreshToken":...,"MasterPassword":...} in that order, each a string or null. Reading
// matches names without regard to letter case, skips unknown members and leaves missing ones
// at their defaults.
class SecureCredentialStoreJsonContext {
public:
    // No session when the text is the literal null; a JSON error when it is not valid JSON for
    // the record.
    static std::optional<SavedSession> Parse(std::string_view json);

    // The compact JSON text (UTF-8). It holds the secrets: the caller wipes it after use.
    static std::string Write(const SavedSession& session);
};

}  // namespace zentrika::agent
