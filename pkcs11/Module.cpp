/*
 * Implements the Cryptoki entry points of a one-slot, read-only token whose keys come from
 * certificates in the user's store and whose private-key work is done by the agent. A process-wide
 * State holds the session table, the login flag, the object catalog and the agent connection.
 * Initialize creates it and ties it to the creating process id, and Current hands it out only in
 * that process, so a forked child sees the module as uninitialised until it calls Initialize
 * itself. Each session-bound call builds a SessionCall, which finds the session under the state
 * lock and then holds that session's own lock until the call returns. Sign and decrypt operations
 * are created by their Init call after the key, mechanism and agent checks pass, and they live in
 * the session until they finish or fail.
 */
#include "pkcs11/Module.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "pkcs11/Locking.h"
#include "pkcs11/ObjectCatalog.h"
#include "pkcs11/Operations.h"

namespace zentrika::pkcs11 {
namespace {

// Texts for the fixed-width info fields; Blank cuts any text that is longer than its field.
constexpr std::string_view kManufacturer = "Zentrika";
constexpr std::string_view kLibraryDescription = "Zentrika PKCS#11 module";
constexpr std::string_view kSlotDescription = "Zentrika agent";
constexpr std::string_view kTokenLabel = "Zentrika";
constexpr std::string_view kTokenModel = "Key agent";
constexpr std::string_view kTokenSerial = "1";

// Fixed-width text fields are padded with blanks and not terminated.
void Blank(CK_UTF8CHAR* field, std::size_t size, std::string_view text) {
    // The whole field is blanked first so a short text leaves trailing spaces. Only min(size, text
    // size) bytes are copied, so a 40-byte text in a 32-byte field keeps its first 32 bytes.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// One open session: its flags, its own lock, and at most one find, one sign and one decrypt
// operation at a time, since each Init refuses with CKR_OPERATION_ACTIVE while its slot is taken.
// It is held by shared_ptr, so a call already inside it keeps it alive after the session is
// closed.
struct Session {
    Session(CK_FLAGS f, std::unique_ptr<Lock> l) : flags(f), lock(std::move(l)) {}
    CK_FLAGS flags;
    std::unique_ptr<Lock> lock;  // held for the whole of each call on the session
    std::optional<FindOperation> find;
    std::unique_ptr<SignOperation> sign;
    std::unique_ptr<DecryptOperation> decrypt;
};

// Everything one initialisation owns. pid ties it to the process that called Initialize, loggedIn
// is shared by all sessions, and nextSession counts up from 1 for each new session.
struct State {
    pid_t pid = 0;
    LockFactory locks;
    std::unique_ptr<Lock> lock;  // guards everything below
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    bool loggedIn = false;
    ObjectCatalog catalog;
    std::unique_ptr<KeyAgent> agent;
};

// The lifecycle lock only guards swapping the state; it is held around fork so that a child
// never inherits it locked.
std::mutex g_lifecycle;
// Replaced as a whole by Initialize and Finalize under g_lifecycle. Callers take a shared_ptr
// copy, so a call in flight keeps its State alive even after Finalize.
std::shared_ptr<State> g_state;
std::once_flag g_atforkOnce;

void RegisterForkHandlers() {
    // call_once keeps repeated Initialize calls from registering the handlers more than once.
    std::call_once(g_atforkOnce, [] {
        pthread_atfork([] { g_lifecycle.lock(); }, [] { g_lifecycle.unlock(); },
                       [] { g_lifecycle.unlock(); });
    });
}

// The state of this process, or none when the module is not initialised here (never, or in
// the parent of a forked child).
std::shared_ptr<State> Current() {
    std::lock_guard guard(g_lifecycle);
    // A state created by another process, such as the parent before a fork, counts as none.
    if (!g_state || g_state->pid != getpid()) return nullptr;
    return g_state;
}

// A checked session and its lock, held for the call.
class SessionCall {
public:
    // CKR_CRYPTOKI_NOT_INITIALIZED or CKR_SESSION_HANDLE_INVALID in `rv` when not usable.
    explicit SessionCall(CK_SESSION_HANDLE handle) {
        // Lock order: the state lock is held only long enough to find the session and is released
        // before the session lock is taken, so a call waiting on a busy session never blocks the
        // other sessions. Code that later needs the state lock takes it while holding the session
        // lock, never the reverse.
        state_ = Current();
        if (!state_) {
            rv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
            return;
        }
        {
            std::lock_guard guard(*state_->lock);
            const auto found = state_->sessions.find(handle);
            if (found == state_->sessions.end()) {
                rv_ = CKR_SESSION_HANDLE_INVALID;
                return;
            }
            // The shared_ptr copy keeps the session alive if another thread closes it before the
            // lock below is taken.
            session_ = found->second;
        }
        session_->lock->lock();
        locked_ = true;
    }
    // Unlocks only when the constructor got as far as locking, so a missing state or an invalid
    // handle releases nothing.
    ~SessionCall() {
        if (locked_) session_->lock->unlock();
    }
    SessionCall(const SessionCall&) = delete;
    SessionCall& operator=(const SessionCall&) = delete;

    CK_RV rv() const { return rv_; }
    State& state() { return *state_; }
    Session& session() { return *session_; }

    // The state lock is taken because a Refresh from another session may replace the catalog's
    // map. The returned shared_ptr keeps the object usable after that.
    std::shared_ptr<const TokenObject> FindObject(CK_OBJECT_HANDLE handle) {
        std::lock_guard guard(*state_->lock);
        return state_->catalog.Find(handle);
    }

private:
    CK_RV rv_ = CKR_OK;
    std::shared_ptr<State> state_;
    std::shared_ptr<Session> session_;
    bool locked_ = false;
};

CK_RV CheckSlot(CK_SLOT_ID slotID) {
    // An uninitialised module is reported before a wrong slot id.
    if (!Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slotID == kSlotId ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// The key object an operation may use: a private key of the token.
CK_RV PrivateKeyOf(SessionCall& call, CK_OBJECT_HANDLE hKey, std::shared_ptr<const TokenKey>& key) {
    const auto object = call.FindObject(hKey);
    // A certificate handle counts as no key at all, while a public key is a key that may not be
    // used for this.
    if (!object || object->objectClass == CKO_CERTIFICATE) return CKR_KEY_HANDLE_INVALID;
    if (object->objectClass != CKO_PRIVATE_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    key = object->key;
    return CKR_OK;
}

// The result of an operation step that hands back a buffer (C_Sign, C_SignFinal, C_Decrypt):
// a null buffer asks for the size, a short one gets CKR_BUFFER_TOO_SMALL with the size;
// both leave the operation under way.
enum class Output { SizeOnly, TooSmall, Fits };
// Example: a 256-byte result with *length 128 gives TooSmall and sets *length to 256. With a null
// buffer the length is written without reading its old value.
Output CheckOutput(CK_BYTE_PTR buffer, CK_ULONG_PTR length, std::size_t needed) {
    if (buffer == nullptr) {
        *length = needed;
        return Output::SizeOnly;
    }
    if (*length < needed) {
        *length = needed;
        return Output::TooSmall;
    }
    return Output::Fits;
}

CK_RV FinishSignature(SessionCall& call, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    Session& session = call.session();
    // SignatureLength is known before the agent is asked, so size queries and short buffers cost
    // no request.
    switch (CheckOutput(pSignature, pulSignatureLen, session.sign->SignatureLength())) {
        case Output::SizeOnly: return CKR_OK;
        case Output::TooSmall: return CKR_BUFFER_TOO_SMALL;
        case Output::Fits: break;
    }
    // Moving the operation out empties the session's sign slot before the agent is asked, so a
    // failed request also ends it and the next C_SignInit is accepted.
    auto operation = std::move(session.sign);  // ends here, whatever the outcome
    SecureBytes signature;
    const CK_RV rv = operation->Finish(*call.state().agent, signature);
    if (rv != CKR_OK) return rv;
    std::memcpy(pSignature, signature.data(), signature.size());
    *pulSignatureLen = signature.size();
    return CKR_OK;
}

}  // namespace

namespace module {

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
    RegisterForkHandlers();
    LockFactory locks;
    // The arguments are read before anything is locked, and an error leaves any existing state
    // alone.
    if (const CK_RV rv = ReadInitializeArguments(pInitArgs, locks); rv != CKR_OK) return rv;
    auto state = std::make_shared<State>();
    state->pid = getpid();
    state->locks = locks;
    // The state lock comes from the lock functions chosen in the arguments, as do the per-session
    // locks that OpenSession creates later.
    state->lock = locks.Create();
    std::lock_guard guard(g_lifecycle);
    // Checked under g_lifecycle, so two racing Initialize calls cannot both succeed.
    if (g_state && g_state->pid == getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (g_state) {
        // Initialised by the parent of this forked child: its sessions, operations and locks
        // belong to the parent. They are left untouched (a lock may have been held by a thread
        // that does not exist here), never used again.
        new std::shared_ptr<State>(std::move(g_state));
    }
    // The agent connection is made while g_lifecycle is held, so Current in other threads waits
    // until the new state is published.
    state->agent = ConnectUserAgent();
    g_state = std::move(state);
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<State> finished;
    {
        std::lock_guard guard(g_lifecycle);
        if (!g_state || g_state->pid != getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        // The state is unpublished first, so new calls get CKR_CRYPTOKI_NOT_INITIALIZED. Its
        // sessions are then dropped under its own lock, and calls already holding a session finish
        // on their shared_ptr.
        finished = std::move(g_state);
    }
    std::lock_guard guard(*finished->lock);
    finished->sessions.clear();
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
    if (!Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // Zeroing first leaves every field not set below at zero.
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    Blank(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    pInfo->flags = 0;
    Blank(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
    pInfo->libraryVersion = {0, 1};
    return CKR_OK;
}

// The unnamed tokenPresent flag is ignored because the one slot always has a token.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (!Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // The one token is always present: it is the agent's keys as the store shows them.
    if (pSlotList == nullptr) {
        *pulCount = 1;
        return CKR_OK;
    }
    if (*pulCount < 1) {
        *pulCount = 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    pSlotList[0] = kSlotId;
    *pulCount = 1;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(pInfo, 0, sizeof *pInfo);
    Blank(pInfo->slotDescription, sizeof pInfo->slotDescription, kSlotDescription);
    Blank(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    pInfo->flags = CKF_TOKEN_PRESENT;
    pInfo->hardwareVersion = {0, 1};
    pInfo->firmwareVersion = {0, 1};
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // Fetched again because CheckSlot does not return the state; a Finalize in between gives
    // CKR_CRYPTOKI_NOT_INITIALIZED here.
    auto state = Current();
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::lock_guard guard(*state->lock);
    std::memset(pInfo, 0, sizeof *pInfo);
    Blank(pInfo->label, sizeof pInfo->label, kTokenLabel);
    Blank(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    Blank(pInfo->model, sizeof pInfo->model, kTokenModel);
    Blank(pInfo->serialNumber, sizeof pInfo->serialNumber, kTokenSerial);
    // No login: the agent holds the master password. Nothing can be written.
    pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    // Read under the state lock. Every session is read-only, which is why the read-write counts
    // stay zero.
    pInfo->ulSessionCount = state->sessions.size();
    pInfo->ulMaxRwSessionCount = 0;
    pInfo->ulRwSessionCount = 0;
    pInfo->ulMaxPinLen = 0;
    pInfo->ulMinPinLen = 0;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {0, 1};
    pInfo->firmwareVersion = {0, 1};
    Blank(pInfo->utcTime, sizeof pInfo->utcTime, "");
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const auto mechanisms = SupportedMechanisms();
    // Two-call sizing: a null list returns the count, and a list shorter than the mechanism count
    // gets CKR_BUFFER_TOO_SMALL together with the count it needs.
    if (pMechanismList == nullptr) {
        *pulCount = mechanisms.size();
        return CKR_OK;
    }
    if (*pulCount < mechanisms.size()) {
        *pulCount = mechanisms.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(mechanisms.begin(), mechanisms.end(), pMechanismList);
    *pulCount = mechanisms.size();
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const auto info = MechanismInfo(type);
    if (!info) return CKR_MECHANISM_INVALID;
    *pInfo = *info;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    // Cryptoki requires CKF_SERIAL_SESSION. The new session records only that flag, whatever else
    // was asked for.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    auto state = Current();
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Every session is read-only: the token is write-protected. A request for a read-write
    // session is served with a read-only one rather than refused, since some programs (OpenSSH)
    // ask for read-write sessions even to only read and sign.
    auto session = std::make_shared<Session>(CKF_SERIAL_SESSION, state->locks.Create());
    std::lock_guard guard(*state->lock);
    // Refreshing on each open gives the session the store's current objects, while certificates
    // still present keep their handles.
    state->catalog.Refresh();
    const CK_SESSION_HANDLE handle = state->nextSession++;
    state->sessions.emplace(handle, std::move(session));
    *phSession = handle;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE hSession) {
    auto state = Current();
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::lock_guard guard(*state->lock);
    if (state->sessions.erase(hSession) == 0) return CKR_SESSION_HANDLE_INVALID;
    // Login is token-wide, so it ends only when the last session closes.
    if (state->sessions.empty()) state->loggedIn = false;
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slotID) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    auto state = Current();
    if (!state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::lock_guard guard(*state->lock);
    state->sessions.clear();
    state->loggedIn = false;
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    bool loggedIn = false;
    {
        std::lock_guard guard(*call.state().lock);
        loggedIn = call.state().loggedIn;
    }
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->slotID = kSlotId;
    // Sessions are always read-only, so only the two RO states occur.
    pInfo->state = loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    pInfo->flags = call.session().flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // The state lock is taken while the session lock is held, the order used throughout.
    std::lock_guard guard(*call.state().lock);
    switch (userType) {
        case CKU_USER:
            // Accepted without a PIN check: the agent holds the master password. Applications
            // that always log in go on as if the token had asked for nothing.
            if (call.state().loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
            call.state().loggedIn = true;
            return CKR_OK;
        case CKU_SO: return CKR_SESSION_READ_ONLY_EXISTS;  // the officer needs a read-write session
        case CKU_CONTEXT_SPECIFIC: return CKR_OPERATION_NOT_INITIALIZED;  // no key asks for it
        default: return CKR_USER_TYPE_INVALID;
    }
}

CK_RV Logout(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    std::lock_guard guard(*call.state().lock);
    if (!call.state().loggedIn) return CKR_USER_NOT_LOGGED_IN;
    call.state().loggedIn = false;
    return CKR_OK;
}

CK_RV GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (!call.FindObject(hObject)) return CKR_OBJECT_HANDLE_INVALID;
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    *pulSize = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // A null template with a count of zero is allowed and only checks the object handle.
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    const auto object = call.FindObject(hObject);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    return object->attributes.CopyTo(pTemplate, ulCount);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (call.session().find) return CKR_OPERATION_ACTIVE;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    FindOperation find;
    {
        // Every search sees the store as it is now.
        std::lock_guard guard(*call.state().lock);
        call.state().catalog.Refresh();
        // The matching handles are fixed at this point and FindObjects pages through them, so
        // certificates added to the store later appear only in a new search.
        find.handles = call.state().catalog.Matching(pTemplate, ulCount);
    }
    call.session().find = std::move(find);
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    auto& find = call.session().find;
    if (!find) return CKR_OPERATION_NOT_INITIALIZED;
    if ((phObject == nullptr && ulMaxObjectCount != 0) || pulObjectCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    // n is what remains, capped by the caller's room: 5 matches, 2 already returned and a maximum
    // of 10 give n = 3. Once all have been returned, n is 0 and the search stays open until
    // FindObjectsFinal.
    const std::size_t n = std::min<std::size_t>(ulMaxObjectCount, find->handles.size() - find->next);
    std::copy_n(find->handles.begin() + static_cast<std::ptrdiff_t>(find->next), n, phObject);
    find->next += n;
    *pulObjectCount = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (!call.session().find) return CKR_OPERATION_NOT_INITIALIZED;
    call.session().find.reset();
    return CKR_OK;
}

CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (call.session().sign) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<const TokenKey> key;
    // The local checks on key and mechanism come before the agent check, so a bad handle or
    // mechanism is refused without asking the agent.
    if (const CK_RV rv = PrivateKeyOf(call, hKey, key); rv != CKR_OK) return rv;
    SignPlan plan;
    if (const CK_RV rv = PlanSignature(*pMechanism, plan); rv != CKR_OK) return rv;
    if (const CK_RV rv = CheckKeyServed(*call.state().agent, *key); rv != CKR_OK) return rv;
    call.session().sign = std::make_unique<SignOperation>(plan, std::move(key));
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    auto& sign = call.session().sign;
    if (!sign) return CKR_OPERATION_NOT_INITIALIZED;
    // Bad arguments end the operation, unlike a size query or a short buffer.
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0)) {
        sign.reset();
        return CKR_ARGUMENTS_BAD;
    }
    if (sign->Continued()) return CKR_OPERATION_ACTIVE;  // C_SignUpdate began: C_SignFinal ends it
    // Data is fed in only when the signature will be produced in this call. A size query or short
    // buffer hashes nothing, so the retry can pass the same data again without it being counted
    // twice.
    if (pSignature != nullptr && *pulSignatureLen >= sign->SignatureLength()) {
        if (const CK_RV rv = sign->Update({pData, ulDataLen}, false); rv != CKR_OK) {
            sign.reset();
            return rv;
        }
    }
    return FinishSignature(call, pSignature, pulSignatureLen);
}

CK_RV SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    auto& sign = call.session().sign;
    if (!sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr && ulPartLen != 0) {
        sign.reset();
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = sign->Update({pPart, ulPartLen}, true);
    // A failed part ends the whole operation, so a new C_SignInit is accepted afterwards.
    if (rv != CKR_OK) sign.reset();
    return rv;
}

CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    auto& sign = call.session().sign;
    if (!sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulSignatureLen == nullptr) {
        sign.reset();
        return CKR_ARGUMENTS_BAD;
    }
    // Shares FinishSignature with C_Sign, so the same size-query and short-buffer rules apply and
    // the operation stays until a buffer fits.
    return FinishSignature(call, pSignature, pulSignatureLen);
}

CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (call.session().decrypt) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<const TokenKey> key;
    // Same check order as SignInit: key, then mechanism, then the agent.
    if (const CK_RV rv = PrivateKeyOf(call, hKey, key); rv != CKR_OK) return rv;
    DecryptPlan plan;
    if (const CK_RV rv = PlanDecryption(*pMechanism, plan); rv != CKR_OK) return rv;
    if (const CK_RV rv = CheckKeyServed(*call.state().agent, *key); rv != CKR_OK) return rv;
    call.session().decrypt = std::make_unique<DecryptOperation>(plan, std::move(key));
    return CKR_OK;
}

CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    auto& decrypt = call.session().decrypt;
    if (!decrypt) return CKR_OPERATION_NOT_INITIALIZED;
    // Unlike C_Sign, a null ciphertext is refused even when its length is zero.
    if (pulDataLen == nullptr || pEncryptedData == nullptr) {
        decrypt.reset();
        return CKR_ARGUMENTS_BAD;
    }
    // The ciphertext must be exactly as long as the operation expects; any other length ends the
    // operation.
    if (ulEncryptedDataLen != decrypt->CiphertextLength()) {
        decrypt.reset();
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // A size query before the agent was asked answers the bound, so it costs no request.
    if (pData == nullptr) {
        *pulDataLen = decrypt->SizeBound();
        return CKR_OK;
    }
    const SecureBytes* plaintext = nullptr;
    if (const CK_RV rv = decrypt->Plaintext(*call.state().agent, {pEncryptedData, ulEncryptedDataLen},
                                            plaintext);
        rv != CKR_OK) {
        decrypt.reset();
        return rv;
    }
    // On a short buffer the operation stays, so the caller can retry with the size now in
    // *pulDataLen. A buffer that fits gets the plaintext, and the operation ends.
    if (CheckOutput(pData, pulDataLen, plaintext->size()) == Output::TooSmall)
        return CKR_BUFFER_TOO_SMALL;
    // The copy is skipped for an empty plaintext, so memcpy is never handed an empty buffer's data
    // pointer.
    if (!plaintext->empty()) std::memcpy(pData, plaintext->data(), plaintext->size());
    *pulDataLen = plaintext->size();
    decrypt.reset();
    return CKR_OK;
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // Only checks that a decryption is under way; the operation is left as it is.
    if (!call.session().decrypt) return CKR_OPERATION_NOT_INITIALIZED;
    // RSA decryption is single-part only.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// C_DecryptFinal answers exactly as C_DecryptUpdate does.
CK_RV DecryptFinal(CK_SESSION_HANDLE hSession) { return DecryptUpdate(hSession); }

CK_RV NotSupported() {
    // For entry points that take no session, only initialisation is checked.
    return Current() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV NotSupportedInSession(CK_SESSION_HANDLE hSession) {
    // A bad handle or missing initialisation is reported before the lack of support, here and in
    // the two functions below.
    SessionCall call(hSession);
    return call.rv() != CKR_OK ? call.rv() : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV NotParallel(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    return call.rv() != CKR_OK ? call.rv() : CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV NoRandom(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    return call.rv() != CKR_OK ? call.rv() : CKR_RANDOM_NO_RNG;
}

}  // namespace module
}  // namespace zentrika::pkcs11
