#pragma once

// The locks of the module. An application initialises the module either with its own mutex
// functions (which the module must then use) or lets it use the system's; every lock the module
// creates after C_Initialize comes from the one factory chosen there.

#include <memory>
#include <mutex>

#include "pkcs11/Cryptoki.h"

namespace zentrika::pkcs11 {

class Lock {
public:
    virtual ~Lock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

class LockFactory {
public:
    // The system's mutexes.
    LockFactory() = default;
    // The application's mutex functions (all four present).
    LockFactory(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lockMutex,
                CK_UNLOCKMUTEX unlockMutex);

    // Throws std::system_error when the application's function fails to create a mutex.
    std::unique_ptr<Lock> Create() const;

private:
    CK_CREATEMUTEX create_ = nullptr;
    CK_DESTROYMUTEX destroy_ = nullptr;
    CK_LOCKMUTEX lock_ = nullptr;
    CK_UNLOCKMUTEX unlock_ = nullptr;
};

// Reads C_Initialize's argument: none, or a CK_C_INITIALIZE_ARGS whose mutex functions are all
// given or all absent and whose reserved field is empty. Returns CKR_OK and the factory to use,
// or CKR_ARGUMENTS_BAD.
CK_RV ReadInitializeArguments(CK_VOID_PTR arguments, LockFactory& factory);

}  // namespace zentrika::pkcs11
