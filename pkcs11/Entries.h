#pragma once

// The module's entries as typed bridges, one per C function that does something (Exports.cpp
// holds the C functions, the function list and the guard of every entry). Each checks its
// handles and arguments before it acts and answers a PKCS#11 code, telling the trace of its call
// what it acted on and why it failed; the work is done by the library (Library.h:
// initialisation per process, the session table), the token (Token.h: information, login,
// objects) and the session (Session.h: its search, signature and decryption).

#include "pkcs11/Cryptoki.h"
#include "pkcs11/Trace.h"

namespace zentrika::pkcs11 {

namespace entries {

CK_RV Initialize(CK_VOID_PTR pInitArgs);
CK_RV Finalize(CK_VOID_PTR pReserved);
CK_RV GetInfo(CK_INFO_PTR pInfo);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount);
CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession);
CK_RV CloseSession(CK_SESSION_HANDLE hSession);
CK_RV CloseAllSessions(CK_SLOT_ID slotID);
CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType);
CK_RV Logout(CK_SESSION_HANDLE hSession);
CK_RV GetObjectSize(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ULONG_PTR pulSize);
CK_RV GetAttributeValue(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession);
CK_RV SignInit(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
               CK_OBJECT_HANDLE hKey);
CK_RV Sign(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV SignUpdate(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                 CK_ULONG ulPartLen);
CK_RV SignFinal(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                CK_ULONG_PTR pulSignatureLen);
CK_RV DecryptInit(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hKey);
CK_RV Decrypt(EntryTrace& trace, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
              CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV DecryptUpdate(CK_SESSION_HANDLE hSession);
CK_RV DecryptFinal(CK_SESSION_HANDLE hSession);
// Entries the token does not offer: CKR_FUNCTION_NOT_SUPPORTED once the module is initialised.
CK_RV NotSupported();
// Entries that need a valid session and then are not offered.
CK_RV NotSupportedInSession(CK_SESSION_HANDLE hSession);
CK_RV NotParallel(CK_SESSION_HANDLE hSession);
CK_RV NoRandom(CK_SESSION_HANDLE hSession);

}  // namespace entries
}  // namespace zentrika::pkcs11
