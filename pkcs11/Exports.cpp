// The module's exported symbol, its function list and the guard of every entry: each C
// function runs its typed bridge (Entries.h) with a trace of its own, never lets an exception
// reach the host application, and writes its trace line when the trace is on (Trace.h).

#include <new>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/Entries.h"
#include "pkcs11/Trace.h"

namespace {

namespace m = zentrika::pkcs11::entries;
using zentrika::pkcs11::EntryTrace;

// Runs one call of an entry, `CK_RV entry(EntryTrace&)`, and resolves its result.
template <class F>
CK_RV Guard(const char* name, F&& entry) noexcept {
    // The trace is built before the entry runs and outlives it, so both the entry and the catch
    // blocks can add to it before Finish closes it with the result.
    EntryTrace trace(name);
    // CKR_GENERAL_ERROR is the answer if the entry throws anything other than std::bad_alloc.
    CK_RV rv = CKR_GENERAL_ERROR;
    try {
        // The entry gets this same trace, so any object or reason it records belongs to this call.
        rv = entry(trace);
    } catch (const std::bad_alloc&) {
        trace.Reason("out of memory");
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    // Finish runs on every path after the result is settled, so the trace sees the code that is
    // actually returned.
    trace.Finish(rv);
    return rv;
}

}  // namespace

extern "C" {

// C_Initialize and C_Finalize are guarded like every other entry, so a failure during library
// setup becomes a code rather than an exception in the host.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    // The lambdas capture the C arguments by reference, which holds because Guard calls them
    // before it returns.
    return Guard("C_Initialize", [&](EntryTrace&) { return m::Initialize(pInitArgs); });
}
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return Guard("C_Finalize", [&](EntryTrace&) { return m::Finalize(pReserved); });
}
CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return Guard("C_GetInfo", [&](EntryTrace&) { return m::GetInfo(pInfo); });
}

// tokenPresent is passed on, although GetSlotList does not read it.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return Guard("C_GetSlotList",
                 [&](EntryTrace&) { return m::GetSlotList(tokenPresent, pSlotList, pulCount); });
}
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return Guard("C_GetSlotInfo", [&](EntryTrace&) { return m::GetSlotInfo(slotID, pInfo); });
}
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return Guard("C_GetTokenInfo", [&](EntryTrace&) { return m::GetTokenInfo(slotID, pInfo); });
}
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    return Guard("C_GetMechanismList", [&](EntryTrace&) {
        return m::GetMechanismList(slotID, pMechanismList, pulCount);
    });
}
// The mechanism type goes through unvalidated; GetMechanismInfo answers for an unknown one.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return Guard("C_GetMechanismInfo",
                 [&](EntryTrace&) { return m::GetMechanismInfo(slotID, type, pInfo); });
}
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    // C_InitToken's arguments, the slot among them, are dropped: only initialisation is checked,
    // so even an unknown slot answers CKR_FUNCTION_NOT_SUPPORTED.
    return Guard("C_InitToken", [&](EntryTrace&) { return m::NotSupported(); });
}
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
    // PIN management needs a valid session but is never offered; the PIN bytes are not read.
    return Guard("C_InitPIN", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return Guard("C_SetPIN", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// The application pointer and the notify callback are discarded, so they never reach the session.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return Guard("C_OpenSession",
                 [&](EntryTrace&) { return m::OpenSession(slotID, flags, phSession); });
}
// Closing needs no SessionCall: the library itself answers for a handle it does not close.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return Guard("C_CloseSession", [&](EntryTrace&) { return m::CloseSession(hSession); });
}
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return Guard("C_CloseAllSessions", [&](EntryTrace&) { return m::CloseAllSessions(slotID); });
}
// Session info needs only a valid handle; no trace is passed because no object is involved.
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return Guard("C_GetSessionInfo",
                 [&](EntryTrace&) { return m::GetSessionInfo(hSession, pInfo); });
}
// Saving or restoring operation state is refused after the session check; the state buffers are
// never touched.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_GetOperationState",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return Guard("C_SetOperationState",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// The PIN and its length are dropped and only the user type reaches Login, so the token decides
// with no PIN to check.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) {
    return Guard("C_Login", [&](EntryTrace&) { return m::Login(hSession, userType); });
}
CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return Guard("C_Logout", [&](EntryTrace&) { return m::Logout(hSession); });
}

// Objects cannot be created, copied or destroyed through the module: each of these entries answers
// after the session check alone.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Guard("C_CreateObject", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
    return Guard("C_CopyObject", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return Guard("C_DestroyObject",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// From here on, the entries that act on an object or key take the trace, so its label can be named
// for the call.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return Guard("C_GetObjectSize", [&](EntryTrace& trace) {
        return m::GetObjectSize(trace, hSession, hObject, pulSize);
    });
}
// The template goes to CopyTo unchanged, so the per-attribute lengths are written back into the
// caller's array.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return Guard("C_GetAttributeValue", [&](EntryTrace& trace) {
        return m::GetAttributeValue(trace, hSession, hObject, pTemplate, ulCount);
    });
}
// Attributes are read-only; the template is never looked at.
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                          CK_ULONG) {
    return Guard("C_SetAttributeValue",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// The search entries do not take the trace, so their calls name no object.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return Guard("C_FindObjectsInit",
                 [&](EntryTrace&) { return m::FindObjectsInit(hSession, pTemplate, ulCount); });
}
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return Guard("C_FindObjects", [&](EntryTrace&) {
        return m::FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    });
}
// FindObjectsFinal must follow FindObjectsInit on the same session, or it answers
// CKR_OPERATION_NOT_INITIALIZED.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return Guard("C_FindObjectsFinal", [&](EntryTrace&) { return m::FindObjectsFinal(hSession); });
}

// The module offers no encryption, only decryption: each of the four encrypt entries ends at the
// session check.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Guard("C_EncryptInit", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_Encrypt", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
    return Guard("C_EncryptUpdate",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_EncryptFinal", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// Decryption is the one operation besides signing that reaches the session; the multi-part entries
// below drop their buffers and answer from the checks alone.
CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return Guard("C_DecryptInit", [&](EntryTrace& trace) {
        return m::DecryptInit(trace, hSession, pMechanism, hKey);
    });
}
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return Guard("C_Decrypt", [&](EntryTrace& trace) {
        return m::Decrypt(trace, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}
// The data pointers and lengths of C_DecryptUpdate are not forwarded, so DecryptUpdate cannot read
// or write the caller's buffers.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
    return Guard("C_DecryptUpdate", [&](EntryTrace&) { return m::DecryptUpdate(hSession); });
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_DecryptFinal", [&](EntryTrace&) { return m::DecryptFinal(hSession); });
}

// The module computes no digest; the digest entries only check the session.
CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR) {
    return Guard("C_DigestInit", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_Digest", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_DigestUpdate", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return Guard("C_DigestKey", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_DigestFinal", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}

// Signing is offered in a single part through C_Sign and in multiple parts through C_SignUpdate
// and C_SignFinal, each with the trace.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return Guard("C_SignInit",
                 [&](EntryTrace& trace) { return m::SignInit(trace, hSession, pMechanism, hKey); });
}
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return Guard("C_Sign", [&](EntryTrace& trace) {
        return m::Sign(trace, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return Guard("C_SignUpdate", [&](EntryTrace& trace) {
        return m::SignUpdate(trace, hSession, pPart, ulPartLen);
    });
}
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    return Guard("C_SignFinal", [&](EntryTrace& trace) {
        return m::SignFinal(trace, hSession, pSignature, pulSignatureLen);
    });
}
// Signing with recovery, verification and verification with recovery are not offered; a valid
// session gets CKR_FUNCTION_NOT_SUPPORTED.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Guard("C_SignRecoverInit",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_SignRecover", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Guard("C_VerifyInit", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_Verify", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_VerifyUpdate", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_VerifyFinal", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Guard("C_VerifyRecoverInit",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
    return Guard("C_VerifyRecover",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// Each dual-function entry pairs at least one operation the module does not offer, so all are
// refused after the session check.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return Guard("C_DigestEncryptUpdate",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return Guard("C_DecryptDigestUpdate",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                          CK_ULONG_PTR) {
    return Guard("C_SignEncryptUpdate",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return Guard("C_DecryptVerifyUpdate",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// No key can be generated, wrapped, unwrapped or derived through the module.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR) {
    return Guard("C_GenerateKey", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return Guard("C_GenerateKeyPair",
                 [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR) {
    return Guard("C_WrapKey", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                  CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Guard("C_UnwrapKey", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Guard("C_DeriveKey", [&](EntryTrace&) { return m::NotSupportedInSession(hSession); });
}
// Both random entries answer CKR_RANDOM_NO_RNG once the session resolves, whatever buffer is
// given.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_SeedRandom", [&](EntryTrace&) { return m::NoRandom(hSession); });
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return Guard("C_GenerateRandom", [&](EntryTrace&) { return m::NoRandom(hSession); });
}
// These entries answer CKR_FUNCTION_NOT_PARALLEL after the session check.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return Guard("C_GetFunctionStatus", [&](EntryTrace&) { return m::NotParallel(hSession); });
}
CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return Guard("C_CancelFunction", [&](EntryTrace&) { return m::NotParallel(hSession); });
}
// Slot events are never reported; the flags and slot pointer are not read, and the call never
// blocks.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return Guard("C_WaitForSlotEvent", [&](EntryTrace&) { return m::NotSupported(); });
}

// The entries are listed in the order in which CK_FUNCTION_LIST declares its members, because the
// table is initialised by position, and a swap would send the application to the wrong function.
// The version comes from the Cryptoki header's macros. The table is static, so the pointer that
// C_GetFunctionList hands out stays valid for the life of the module.
static CK_FUNCTION_LIST kFunctionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

// The one export: the rest of the module is hidden, whatever the build's default visibility.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // C_GetFunctionList runs through Guard like every other entry but does not check
    // initialisation: PKCS#11 has it work before C_Initialize, since applications call it to find
    // C_Initialize.
    return Guard("C_GetFunctionList", [&](EntryTrace&) {
        // A null destination is refused; otherwise every caller receives the same table address.
        if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &kFunctionList;
        return CKR_OK;
    });
}

}  // extern "C"
