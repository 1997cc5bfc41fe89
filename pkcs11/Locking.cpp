/*
 * Builds every lock the module takes from the choice made at C_Initialize. ReadInitializeArguments
 * checks the argument and fills a LockFactory. The factory's Create then hands out either a
 * std::mutex wrapper or a wrapper around the application's four mutex functions. Both kinds sit
 * behind the Lock interface, so callers lock and unlock without knowing which one they hold.
 */
#include "pkcs11/Locking.h"

#include <system_error>

namespace zentrika::pkcs11 {
namespace {

class SystemLock final : public Lock {
public:
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Owns the application's mutex from Create on: the destructor hands it to the application's
// destroy function, so each mutex is destroyed once, when its Lock goes away.
class ApplicationLock final : public Lock {
public:
    ApplicationLock(CK_VOID_PTR mutex, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lockMutex,
                    CK_UNLOCKMUTEX unlockMutex)
        : mutex_(mutex), destroy_(destroy), lock_(lockMutex), unlock_(unlockMutex) {}
    ~ApplicationLock() override { destroy_(mutex_); }

    void lock() override {
        // A failing lock function is raised as std::system_error, since lock() has no return value
        // to carry the code; a lock_guard whose lock throws never unlocks a mutex it did not get.
        if (lock_(mutex_) != CKR_OK)
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "the application's mutex could not be locked");
    }
    void unlock() override { unlock_(mutex_); }

private:
    CK_VOID_PTR mutex_;
    CK_DESTROYMUTEX destroy_;
    CK_LOCKMUTEX lock_;
    CK_UNLOCKMUTEX unlock_;
};

}  // namespace

LockFactory::LockFactory(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lockMutex,
                         CK_UNLOCKMUTEX unlockMutex)
    : create_(create), destroy_(destroy), lock_(lockMutex), unlock_(unlockMutex) {}

std::unique_ptr<Lock> LockFactory::Create() const {
    if (create_ == nullptr) return std::make_unique<SystemLock>();
    CK_VOID_PTR mutex = nullptr;
    // A CKR_OK with no mutex also counts as a failure, since a null handle would later be passed
    // to the lock functions.
    if (create_(&mutex) != CKR_OK || mutex == nullptr)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                "the application's mutex could not be created");
    return std::make_unique<ApplicationLock>(mutex, destroy_, lock_, unlock_);
}

CK_RV ReadInitializeArguments(CK_VOID_PTR arguments, LockFactory& factory) {
    // Reset first, so every refused argument leaves the caller with the system's locks.
    factory = LockFactory();
    if (arguments == nullptr) return CKR_OK;
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(arguments);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // Mixed sets are refused, e.g. only CreateMutex and LockMutex (given = 2).
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // With CKF_OS_LOCKING_OK the module may use either; the system's mutexes are the simpler.
    // Without it and with functions given, the application's functions are the only allowed.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0)
        factory = LockFactory(args->CreateMutex, args->DestroyMutex, args->LockMutex,
                              args->UnlockMutex);
    return CKR_OK;
}

}  // namespace zentrika::pkcs11
