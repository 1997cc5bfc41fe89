#pragma once

// The provider's entries as typed bridges: each validates its handles, pointers and flags in
// the documented order (the first check that fails decides the result), calls the Provider or
// the Key, and answers a Result; it tells the trace of its call what it acted on and why it
// failed. Exports.cpp puts each in the function table behind the guard that resolves it.

#include "ksp/Bridge.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// Provider handle and provider-wide queries.
Result OpenProvider(EntryTrace& trace, NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                    DWORD dwFlags);
Result FreeProvider(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider);
Result GetProviderProperty(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                           PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
Result SetProviderProperty(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                           PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
Result IsAlgSupported(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId,
                      DWORD dwFlags);
Result EnumAlgorithms(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                      DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
Result FreeBuffer(EntryTrace& trace, PVOID pvInput);

// Key handle, its properties and its operations.
Result OpenKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
               LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags);
Result FreeKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
Result GetKeyProperty(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                      LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                      DWORD dwFlags);
Result ExportKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                 NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                 NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                 DWORD dwFlags);
Result Encrypt(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
               PBYTE pbInput, DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
               DWORD* pcbResult, DWORD dwFlags);
Result VerifySignature(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                       void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature,
                       DWORD cbSignature, DWORD dwFlags);
Result SignHash(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature,
                DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags);
Result Decrypt(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
               PBYTE pbInput, DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
               DWORD* pcbResult, DWORD dwFlags);

}  // namespace zentrika::ksp
