#include "pkcs11/Library.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "pkcs11/Trace.h"

namespace zentrika::pkcs11 {
namespace {

// The lifecycle lock guards swapping the library and the agent exchange; it is held around
// fork so that a child never inherits it locked.
std::mutex g_lifecycle;
std::shared_ptr<Library> g_library;
protocol::AgentExchange g_exchange;  // empty: the user's agent
std::once_flag g_atforkOnce;

void RegisterForkHandlers() {
    std::call_once(g_atforkOnce, [] {
        pthread_atfork([] { g_lifecycle.lock(); }, [] { g_lifecycle.unlock(); },
                       [] { g_lifecycle.unlock(); });
    });
}

protocol::AgentExchange ExchangeForNewLibrary() {
    std::lock_guard guard(g_lifecycle);
    return g_exchange;
}

}  // namespace

void SetAgentExchange(protocol::AgentExchange exchange) {
    std::lock_guard guard(g_lifecycle);
    g_exchange = std::move(exchange);
}

CK_RV Library::Initialize(CK_VOID_PTR arguments) {
    RegisterForkHandlers();
    ReadTraceSetting();
    LockFactory locks;
    if (const CK_RV rv = ReadInitializeArguments(arguments, locks); rv != CKR_OK) return rv;
    auto library = std::make_shared<Library>(getpid(), locks, ExchangeForNewLibrary());
    std::lock_guard guard(g_lifecycle);
    if (g_library && g_library->pid_ == getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (g_library) {
        // Initialised by the parent of this forked child: its sessions, operations and locks
        // belong to the parent. They are left untouched (a lock may have been held by a thread
        // that does not exist here), never used again.
        new std::shared_ptr<Library>(std::move(g_library));
    }
    g_library = std::move(library);
    return CKR_OK;
}

CK_RV Library::Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Library> finished;
    {
        std::lock_guard guard(g_lifecycle);
        if (!g_library || g_library->pid_ != getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        finished = std::move(g_library);
    }
    finished->CloseAllSessions();
    return CKR_OK;
}

std::shared_ptr<Library> Library::Current() {
    std::lock_guard guard(g_lifecycle);
    if (!g_library || g_library->pid_ != getpid()) return nullptr;
    return g_library;
}

Library::Library(pid_t pid, const LockFactory& locks, protocol::AgentExchange exchange)
    : pid_(pid),
      locks_(locks),
      sessionsLock_(locks_.Create()),
      token_(locks_.Create(), protocol::AgentClient(std::move(exchange))) {}

CK_SESSION_HANDLE Library::OpenSession() {
    // Every session is read-only: the token is write-protected. A request for a read-write
    // session is served with a read-only one rather than refused, since some programs (OpenSSH)
    // ask for read-write sessions even to only read and sign.
    auto session = std::make_shared<Session>(CKF_SERIAL_SESSION, locks_.Create());
    token_.Refresh();
    std::lock_guard guard(*sessionsLock_);
    return sessions_.Add(std::move(session));
}

bool Library::CloseSession(CK_SESSION_HANDLE handle) {
    std::lock_guard guard(*sessionsLock_);
    if (!sessions_.Remove(handle)) return false;
    if (sessions_.Empty()) token_.EndLogin();
    return true;
}

void Library::CloseAllSessions() {
    std::lock_guard guard(*sessionsLock_);
    sessions_.Clear();
    token_.EndLogin();
}

std::shared_ptr<Session> Library::FindSession(CK_SESSION_HANDLE handle) {
    std::lock_guard guard(*sessionsLock_);
    return sessions_.Find(handle);
}

CK_ULONG Library::SessionCount() {
    std::lock_guard guard(*sessionsLock_);
    return sessions_.Size();
}

SessionCall::SessionCall(CK_SESSION_HANDLE handle) : library_(Library::Current()) {
    if (!library_) {
        rv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
        return;
    }
    session_ = library_->FindSession(handle);
    if (!session_) {
        rv_ = CKR_SESSION_HANDLE_INVALID;
        return;
    }
    session_->CallLock().lock();
    locked_ = true;
}

SessionCall::~SessionCall() {
    if (locked_) session_->CallLock().unlock();
}

}  // namespace zentrika::pkcs11
