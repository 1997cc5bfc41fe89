// The module's entries behind the C functions: each checks what the caller gave in the order
// PKCS#11 asks, then hands over to the library, the token or the session, and answers its
// code. The behaviour itself lives in those (Library.h, Token.h, Session.h).

#include "pkcs11/Entries.h"

#include <algorithm>
#include <span>

#include "pkcs11/Library.h"
#include "pkcs11/Mechanisms.h"

namespace zentrika::pkcs11 {
namespace {

// Initialisation is checked before the slot, so an uninitialised module answers
// CKR_CRYPTOKI_NOT_INITIALIZED whatever slot is named; kSlotId is the only slot accepted.
CK_RV CheckSlot(CK_SLOT_ID slotID) {
    if (!Library::Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slotID == kSlotId ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// A list the caller reads with the usual two calls: a null list asks for the count, a short
// one gets CKR_BUFFER_TOO_SMALL and the count.
template <class T>
CK_RV CopyList(std::span<const T> items, T* list, CK_ULONG_PTR count) {
    // Example with one item: a null list sets *count to 1 and succeeds; a list with *count 0 gets
    // *count 1 and CKR_BUFFER_TOO_SMALL, with nothing copied; a *count of 1 or more copies the
    // item and sets *count to 1. The caller must already have checked that count is not null.
    if (list == nullptr) {
        *count = items.size();
        return CKR_OK;
    }
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), list);
    *count = items.size();
    return CKR_OK;
}

// Names the object in the entry's trace; passes it on.
std::shared_ptr<const TokenObject> Traced(EntryTrace& trace,
                                          std::shared_ptr<const TokenObject> object) {
    // A null object passes through untraced, so callers still test the result and choose their own
    // error.
    if (object) trace.Object(object->key->label);
    return object;
}

}  // namespace

namespace entries {

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
    return Library::Initialize(pInitArgs);
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
    return Library::Finalize(pReserved);
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
    if (!Library::Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Token::DescribeLibrary(*pInfo);
    return CKR_OK;
}

// tokenPresent is ignored: the one slot is listed whether or not the caller asks only for slots
// with a token.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (!Library::Current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_SLOT_ID slots[] = {kSlotId};
    // The explicit CK_SLOT_ID is needed because an array argument cannot deduce T for
    // std::span<const T>.
    return CopyList<CK_SLOT_ID>(slots, pSlotList, pulCount);
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Token::DescribeSlot(*pInfo);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // CheckSlot keeps nothing it looked at, so the library is fetched again and tested before its
    // session count is read.
    const auto library = Library::Current();
    if (!library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Token::Describe(*pInfo, library->SessionCount());
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return CopyList(SupportedMechanisms(), pMechanismList, pulCount);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const auto info = MechanismInfo(type);
    // A type that MechanismInfo does not know answers CKR_MECHANISM_INVALID; a known one is copied
    // whole into pInfo.
    if (!info) return CKR_MECHANISM_INVALID;
    *pInfo = *info;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    // A session without CKF_SERIAL_SESSION is refused before phSession is checked; other flag bits
    // are not examined here.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    const auto library = Library::Current();
    if (!library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *phSession = library->OpenSession();
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE hSession) {
    const auto library = Library::Current();
    if (!library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // A handle that the library does not close becomes CKR_SESSION_HANDLE_INVALID.
    return library->CloseSession(hSession) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV CloseAllSessions(CK_SLOT_ID slotID) {
    if (const CK_RV rv = CheckSlot(slotID); rv != CKR_OK) return rv;
    const auto library = Library::Current();
    if (!library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    library->CloseAllSessions();
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    // call.rv() holds the outcome of resolving the handle; the session and token are used only
    // after it is CKR_OK.
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const bool loggedIn = call.GetToken().LoggedIn();
    *pInfo = {};
    pInfo->slotID = kSlotId;
    // Only the read-only states are reported, chosen by whether the token is logged in; the flags
    // come from the session itself.
    pInfo->state = loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    pInfo->flags = call.GetSession().Flags();
    pInfo->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.GetToken().Login(userType);
}

CK_RV Logout(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.GetToken().Logout();
}

CK_RV GetObjectSize(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ULONG_PTR pulSize) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // The object is checked before pulSize, so an unknown handle takes precedence over a null
    // pointer; any object found gets CK_UNAVAILABLE_INFORMATION as its size.
    if (!Traced(trace, call.GetToken().Object(hObject))) return CKR_OBJECT_HANDLE_INVALID;
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    *pulSize = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV GetAttributeValue(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // A null template is accepted only with a count of zero; CopyTo then writes nothing and
    // answers CKR_OK.
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    const auto object = Traced(trace, call.GetToken().Object(hObject));
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    return object->attributes.CopyTo(pTemplate, ulCount);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // A second FindObjectsInit during a search is refused before the template is checked.
    if (call.GetSession().Finding()) return CKR_OPERATION_ACTIVE;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    // Every search sees the store as it is now.
    call.GetSession().StartFind(call.GetToken().Search(pTemplate, ulCount));
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (!call.GetSession().Finding()) return CKR_OPERATION_NOT_INITIALIZED;
    // A null phObject is allowed only when ulMaxObjectCount is zero; the caller gets back the
    // count that NextFound reports.
    if ((phObject == nullptr && ulMaxObjectCount != 0) || pulObjectCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pulObjectCount = call.GetSession().NextFound(phObject, ulMaxObjectCount);
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (!call.GetSession().Finding()) return CKR_OPERATION_NOT_INITIALIZED;
    call.GetSession().EndFind();
    return CKR_OK;
}

CK_RV SignInit(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
               CK_OBJECT_HANDLE hKey) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // Each session runs one signature at a time, and a set SigningKey marks the active one. The
    // key lookup result goes to StartSign as it is, found or not, so StartSign decides what a
    // handle without an object answers.
    if (call.GetSession().SigningKey()) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return call.GetSession().StartSign(call.GetToken(), *pMechanism,
                                       Traced(trace, call.GetToken().Object(hKey)), trace);
}

CK_RV Sign(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    Session& session = call.GetSession();
    // The active signature is checked before the arguments, so a call without SignInit answers
    // CKR_OPERATION_NOT_INITIALIZED even with bad pointers. The label is traced from the session
    // because this entry gets no key handle.
    if (!session.SigningKey()) return CKR_OPERATION_NOT_INITIALIZED;
    trace.Object(session.SigningKey()->label);
    // A bad argument is answered through EndSign rather than returned directly, because PKCS#11
    // ends an active operation on such errors; a null pSignature is let through to Session::Sign
    // as the size query.
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0))
        return session.EndSign(CKR_ARGUMENTS_BAD);
    return session.Sign(call.GetToken().Agent(), {pData, ulDataLen}, {pSignature, pulSignatureLen},
                        trace);
}

CK_RV SignUpdate(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                 CK_ULONG ulPartLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    Session& session = call.GetSession();
    if (!session.SigningKey()) return CKR_OPERATION_NOT_INITIALIZED;
    trace.Object(session.SigningKey()->label);
    // As in Sign, a null part is refused only when its length is not zero, and the refusal goes
    // through EndSign.
    if (pPart == nullptr && ulPartLen != 0) return session.EndSign(CKR_ARGUMENTS_BAD);
    return session.SignUpdate({pPart, ulPartLen});
}

CK_RV SignFinal(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                CK_ULONG_PTR pulSignatureLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    Session& session = call.GetSession();
    if (!session.SigningKey()) return CKR_OPERATION_NOT_INITIALIZED;
    trace.Object(session.SigningKey()->label);
    // Only pulSignatureLen is required; a null pSignature reaches SignFinal unchanged.
    if (pulSignatureLen == nullptr) return session.EndSign(CKR_ARGUMENTS_BAD);
    return session.SignFinal(call.GetToken().Agent(), {pSignature, pulSignatureLen}, trace);
}

CK_RV DecryptInit(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hKey) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // This follows the same shape as SignInit: one decryption per session, marked by
    // DecryptingKey, with the lookup result passed on unchecked.
    if (call.GetSession().DecryptingKey()) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return call.GetSession().StartDecrypt(call.GetToken(), *pMechanism,
                                          Traced(trace, call.GetToken().Object(hKey)), trace);
}

CK_RV Decrypt(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
              CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    Session& session = call.GetSession();
    if (!session.DecryptingKey()) return CKR_OPERATION_NOT_INITIALIZED;
    trace.Object(session.DecryptingKey()->label);
    // Unlike Sign, a null input is refused even at length zero; a null pData is let through to
    // Session::Decrypt.
    if (pulDataLen == nullptr || pEncryptedData == nullptr)
        return session.EndDecrypt(CKR_ARGUMENTS_BAD);
    return session.Decrypt(call.GetToken().Agent(), {pEncryptedData, ulEncryptedDataLen},
                           {pData, pulDataLen}, trace);
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // The decryption is not ended here, so DecryptingKey stays set and C_Decrypt can still
    // complete it.
    if (!call.GetSession().DecryptingKey()) return CKR_OPERATION_NOT_INITIALIZED;
    // RSA decryption is single-part only.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptFinal(CK_SESSION_HANDLE hSession) {
    // Shares DecryptUpdate's checks and answer; the caller's buffers never reach this code.
    return DecryptUpdate(hSession);
}

CK_RV NotSupported() {
    // Only initialisation is checked; the arguments of these entries are never looked at.
    return Library::Current() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV NotSupportedInSession(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    // The handle is resolved first, so a handle that does not resolve answers with SessionCall's
    // error instead.
    return call.rv() != CKR_OK ? call.rv() : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV NotParallel(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    return call.rv() != CKR_OK ? call.rv() : CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV NoRandom(CK_SESSION_HANDLE hSession) {
    SessionCall call(hSession);
    // Seeding and generating both end here, with CKR_RANDOM_NO_RNG once the session is valid.
    return call.rv() != CKR_OK ? call.rv() : CKR_RANDOM_NO_RNG;
}

}  // namespace entries
}  // namespace zentrika::pkcs11
