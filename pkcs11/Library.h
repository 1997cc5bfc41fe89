#pragma once

// The module's life in one process: C_Initialize makes a Library (the token and the session
// table), C_Finalize lets it go, and every other entry finds it with Current(). A library
// belongs to the process that initialised it: a forked child sees none until it calls
// C_Initialize itself, and never touches its parent's sessions, operations or locks.
//
// C_Finalize while calls are under way on other threads: the library stops being current at
// once (later calls answer CKR_CRYPTOKI_NOT_INITIALIZED), its sessions are closed, and each call
// under way finishes with what it holds (it keeps the library and its session alive).

#include <sys/types.h>

#include <memory>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/HandleMap.h"
#include "pkcs11/Locking.h"
#include "pkcs11/Session.h"
#include "pkcs11/Token.h"
#include "protocol/AgentClient.h"

namespace zentrika::pkcs11 {

class Library {
public:
    // C_Initialize: CKR_OK, CKR_ARGUMENTS_BAD for arguments ReadInitializeArguments refuses,
    // CKR_CRYPTOKI_ALREADY_INITIALIZED when this process has a library.
    static CK_RV Initialize(CK_VOID_PTR arguments);
    // C_Finalize: CKR_OK, CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED.
    static CK_RV Finalize(CK_VOID_PTR reserved);
    // The library of this process; null when it is not initialised here (never, or only in
    // the parent of this forked child).
    static std::shared_ptr<Library> Current();

    Library(pid_t pid, const LockFactory& locks, protocol::AgentExchange exchange);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Token& GetToken() { return token_; }

    // A new read-only serial session; the token reads the store again for it.
    CK_SESSION_HANDLE OpenSession();
    // False for a handle that is not open. Closing the last session logs the user out.
    bool CloseSession(CK_SESSION_HANDLE handle);
    void CloseAllSessions();
    std::shared_ptr<Session> FindSession(CK_SESSION_HANDLE handle);
    CK_ULONG SessionCount();

private:
    const pid_t pid_;
    const LockFactory locks_;
    std::unique_ptr<Lock> sessionsLock_;  // guards sessions_
    HandleMap<Session> sessions_;
    Token token_;
};

// The agent of every library initialised after this call, in place of the user's agent over
// the pipe; an empty exchange gives the user's agent back. Internal to the
// module (the shared library exports only C_GetFunctionList): for programs that link the
// module's parts, such as its tests.
void SetAgentExchange(protocol::AgentExchange exchange);

// One call on a session: the current library and the checked session, whose lock is held
// until the call returns.
class SessionCall {
public:
    // rv() is CKR_CRYPTOKI_NOT_INITIALIZED or CKR_SESSION_HANDLE_INVALID when not usable.
    explicit SessionCall(CK_SESSION_HANDLE handle);
    ~SessionCall();
    SessionCall(const SessionCall&) = delete;
    SessionCall& operator=(const SessionCall&) = delete;

    CK_RV rv() const { return rv_; }
    Library& GetLibrary() { return *library_; }
    Token& GetToken() { return library_->GetToken(); }
    Session& GetSession() { return *session_; }

private:
    CK_RV rv_ = CKR_OK;
    std::shared_ptr<Library> library_;
    std::shared_ptr<Session> session_;
    bool locked_ = false;
};

}  // namespace zentrika::pkcs11
