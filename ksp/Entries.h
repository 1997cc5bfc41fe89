#pragma once

// The provider's entries, as the function table hands them to the key storage router.

#include "ksp/Bridge.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// Provider handle and provider-wide queries.
SECURITY_STATUS OpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                             DWORD dwFlags);
SECURITY_STATUS FreeProvider(NCRYPT_PROV_HANDLE hProvider);
SECURITY_STATUS GetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                    PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                    DWORD dwFlags);
SECURITY_STATUS SetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                    PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
SECURITY_STATUS IsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags);
SECURITY_STATUS EnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                               DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
SECURITY_STATUS FreeBuffer(PVOID pvInput);

// Key handle, its properties and its operations.
SECURITY_STATUS OpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                        DWORD dwLegacyKeySpec, DWORD dwFlags);
SECURITY_STATUS FreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
SECURITY_STATUS GetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                               LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                               DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS ExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                          NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                          NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                          DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS Encrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                        DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                        DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS VerifySignature(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags);
SECURITY_STATUS SignHash(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                         PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                         DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS Decrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                        DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                        DWORD* pcbResult, DWORD dwFlags);

// The answer of every entry the provider does not offer, whatever its arguments. One body,
// given the exact signature of each table slot so that calls through the table stay typed, and
// the entry's name for the trace.
template <class Fn, const char* Name>
struct NotSupportedEntry;
template <const char* Name, class... Args>
struct NotSupportedEntry<SECURITY_STATUS (*)(Args...), Name> {
    static SECURITY_STATUS Call(Args...) {
        return RunEntry(Name, [](EntryTrace&) -> Result { return NTE_NOT_SUPPORTED; });
    }
};
template <class Fn, const char* Name>
constexpr Fn NotSupported() {
    return &NotSupportedEntry<Fn, Name>::Call;
}

}  // namespace zentrika::ksp
