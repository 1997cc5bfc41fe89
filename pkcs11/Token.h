#pragma once

// The one token of the one slot: what it says of itself, its login state, its objects (the
// certificates of the user's store bound to the key storage provider) and the agent that does
// its private-key work. Safe to use from any number of threads: its own lock guards the login
// state and the catalogue, the agent keeps nothing between requests.

#include <memory>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/Locking.h"
#include "pkcs11/ObjectCatalog.h"
#include "protocol/AgentClient.h"

namespace zentrika::pkcs11 {

inline constexpr CK_SLOT_ID kSlotId = 1;

// The key of a private-key object, for an operation: CKR_KEY_HANDLE_INVALID for no object (an
// unknown handle) or a certificate, CKR_KEY_FUNCTION_NOT_PERMITTED for a public key.
CK_RV PrivateKeyOf(const TokenObject* object, std::shared_ptr<const TokenKey>& key);

class Token {
public:
    Token(std::unique_ptr<Lock> lock, protocol::AgentClient agent);

    // What C_GetInfo, C_GetSlotInfo and C_GetTokenInfo report.
    static void DescribeLibrary(CK_INFO& info);
    static void DescribeSlot(CK_SLOT_INFO& info);
    static void Describe(CK_TOKEN_INFO& info, CK_ULONG sessionCount);

    // The login of the user, one state for every session. Accepted without a PIN: the agent
    // holds the master password.
    CK_RV Login(CK_USER_TYPE userType);
    CK_RV Logout();
    bool LoggedIn() const;
    // The last session closed: nobody is logged in any more.
    void EndLogin();

    // Reads the store again (objects that stay keep their handles).
    void Refresh();
    // Reads the store again and answers the handles of the objects that match the template.
    std::vector<CK_OBJECT_HANDLE> Search(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // The object as the catalogue last read it; null for an unknown handle.
    std::shared_ptr<const TokenObject> Object(CK_OBJECT_HANDLE handle) const;

    const protocol::AgentClient& Agent() const { return agent_; }

private:
    std::unique_ptr<Lock> lock_;  // guards loggedIn_ and catalog_
    bool loggedIn_ = false;
    ObjectCatalog catalog_;
    const protocol::AgentClient agent_;
};

}  // namespace zentrika::pkcs11
