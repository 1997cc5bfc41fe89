#pragma once

#include <string>

namespace zentrika::agent {

class MasterPasswordService;
class ZentrikaApiSessionService;

// The first check of every key operation: a current token and a held master password.
// Otherwise an invalid-state error.
void RequireSessionAndMasterPassword(const ZentrikaApiSessionService& session,
                                     const MasterPasswordService& masterPassword);

// An argument error naming `keyName` when the key name is empty or white space.
void RequireKeyName(const std::string& keyName);

}  // namespace zentrika::agent
