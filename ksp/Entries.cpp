// Every entry of the function table as a typed bridge, each in two steps: validate its handles,
// pointers and flags in the documented order (the first check that fails decides the result),
// then call the Provider or Key.

#include "ksp/Entries.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ksp/Bridge.h"
#include "ksp/Key.h"
#include "ksp/Provider.h"

namespace zentrika::ksp {
namespace {

// The only flags Encrypt and Decrypt accept; any other bit gives NTE_BAD_FLAGS before the key is
// reached, and the accepted ones are passed on for the Key to choose the padding.
constexpr DWORD kCipherFlags =
    NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG;
// The flags of SignHash and VerifySignature; NCRYPT_NO_PADDING_FLAG is not among them, so a
// request without padding ends as NTE_BAD_FLAGS.
constexpr DWORD kSignatureFlags = NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG;
// Both operation classes the single RSA algorithm offers: EnumAlgorithms tests the caller's filter
// against them and reports them in the entry it returns.
constexpr DWORD kRsaOperations =
    NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION;

// A name counts only when it is not null and BoundedLength finds its length within
// kMaxPropertyNameChars, so an overlong or unterminated name is refused as NTE_INVALID_PARAMETER
// before the Provider or Key reads it.
bool IsUsablePropertyName(LPCWSTR name) {
    return name != nullptr && BoundedLength(name, kMaxPropertyNameChars).has_value();
}

// A size of zero gives an empty view whatever the pointer is, so the Provider or Key never sees a
// pointer with nothing behind it.
ByteView View(const std::uint8_t* data, DWORD size) {
    return size == 0 ? ByteView() : ByteView(data, size);
}

}  // namespace

// ---- Provider handle

Result OpenProvider(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                    DWORD /*dwFlags*/) {
    // Only the two pointers are checked; the flags are ignored, and Provider::Create decides on
    // the name and writes the handle.
    if (phProvider == nullptr || pszProviderName == nullptr) return NTE_INVALID_PARAMETER;
    return Provider::Create(pszProviderName, phProvider);
}

Result FreeProvider(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE hProvider) {
    // The lease keeps the provider alive while this entry runs; a handle that is unknown, already
    // retired or of another kind gives an empty lease.
    ProviderLease provider = Provider::Acquire(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    // Destroyed when the last entry still using it returns; refused from now on.
    return provider.Retire() ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

// The checks run handle, then pointers, then flags: a bad handle with a null pcbResult answers
// NTE_INVALID_HANDLE, not NTE_INVALID_PARAMETER.
Result GetProviderProperty(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                           PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
    const ProviderLease provider = Provider::Acquire(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    // pbOutput may be null: Output::Write then only reports the size, which is the size query.
    if (!IsUsablePropertyName(pszProperty) || pcbResult == nullptr) {
        return NTE_INVALID_PARAMETER;
    }
    if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
    return provider->GetProperty(pszProperty, {pbOutput, cbOutput, pcbResult});
}

Result SetProviderProperty(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                           PBYTE pbInput, DWORD cbInput, DWORD dwFlags) {
    const ProviderLease provider = Provider::Acquire(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    // pbInput must be given even when cbInput is 0; View then hands on an empty value.
    if (!IsUsablePropertyName(pszProperty) || pbInput == nullptr) {
        return NTE_INVALID_PARAMETER;
    }
    if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
    return provider->SetProperty(pszProperty, View(pbInput, cbInput));
}

Result IsAlgSupported(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId,
                      DWORD dwFlags) {
    // The temporary lease only proves the handle is valid and is released at the end of the
    // condition.
    if (!Provider::Acquire(hProvider)) return NTE_INVALID_HANDLE;
    if (pszAlgId == nullptr) return NTE_INVALID_PARAMETER;
    if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
    // An exact, case-sensitive comparison, so RSA is the only algorithm this answers ERROR_SUCCESS
    // for.
    return std::u16string_view(pszAlgId) == NCRYPT_RSA_ALGORITHM ? ERROR_SUCCESS
                                                                 : NTE_NOT_SUPPORTED;
}

Result EnumAlgorithms(EntryTrace& /*trace*/, NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                      DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
    if (!Provider::Acquire(hProvider)) return NTE_INVALID_HANDLE;
    if (pdwAlgCount == nullptr || ppAlgList == nullptr) return NTE_INVALID_PARAMETER;
    if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
    // Zero asks for every operation; otherwise the filter must share a bit with kRsaOperations, so
    // a filter for signatures alone still lists RSA.
    if (dwAlgOperations != 0 && (dwAlgOperations & kRsaOperations) == 0) {
        return NTE_NOT_SUPPORTED;
    }
    // One block: the entry, then the text it points to. FreeBuffer releases it whole.
    constexpr std::size_t kNameBytes = sizeof NCRYPT_RSA_ALGORITHM;
    // One zeroed allocation holds the entry and, right after it, the name with its terminator
    // (sizeof counts it), so a single free releases both.
    auto* list =
        static_cast<NCryptAlgorithmName*>(std::calloc(1, sizeof(NCryptAlgorithmName) + kNameBytes));
    if (list == nullptr) return NTE_NO_MEMORY;
    // list + 1 is the first byte past the entry, where the name is copied.
    auto* name = reinterpret_cast<char16_t*>(list + 1);
    std::memcpy(name, NCRYPT_RSA_ALGORITHM, kNameBytes);
    list->pszName = name;
    list->dwClass = NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE;
    list->dwAlgOperations = kRsaOperations;
    list->dwFlags = 0;
    *pdwAlgCount = 1;
    *ppAlgList = list;
    return ERROR_SUCCESS;
}

Result FreeBuffer(EntryTrace&, PVOID pvInput) {
    // Releases what EnumAlgorithms allocated with calloc; a null pointer is accepted, since free
    // does nothing with it.
    std::free(pvInput);
    return ERROR_SUCCESS;
}

// ---- Key handle

Result OpenKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
               LPCWSTR pszKeyName, DWORD /*dwLegacyKeySpec*/, DWORD /*dwFlags*/) {
    // The provider is not used, but a key is only opened under one that was opened.
    if (!Provider::Acquire(hProvider)) return NTE_INVALID_HANDLE;
    // dwLegacyKeySpec and dwFlags are never checked, so any value passes.
    if (phKey == nullptr || pszKeyName == nullptr) return NTE_INVALID_PARAMETER;
    // Only a name whose length is found within Key::kMaxNameChars is converted for the trace; a
    // longer name still goes to Key::Open, which decides on it.
    if (BoundedLength(pszKeyName, Key::kMaxNameChars)) trace.Key(pszKeyName);
    return Key::Open(trace, pszKeyName, phKey);
}

Result FreeKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey) {
    // The key is leased first and both handles must be valid; the key is named in the trace only
    // once both are.
    KeyLease key = Key::Acquire(hKey);
    if (!Provider::Acquire(hProvider) || !key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    // Destroyed when the last entry still using it returns; refused from now on.
    return key.Retire() ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

Result GetKeyProperty(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                      LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                      DWORD dwFlags) {
    const KeyLease key = Key::Acquire(hKey);
    if (!Provider::Acquire(hProvider) || !key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    if (!IsUsablePropertyName(pszProperty) || pcbResult == nullptr) {
        return NTE_INVALID_PARAMETER;
    }
    // The allowed flags depend on the property, so they are looked up only after the name was
    // found usable.
    if (HasFlagsOutside(dwFlags, Key::AllowedPropertyFlags(pszProperty))) {
        return NTE_BAD_FLAGS;
    }
    return key->GetProperty(pszProperty, {pbOutput, cbOutput, pcbResult});
}

Result ExportKey(EntryTrace& trace, NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                 NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR pszBlobType,
                 NCryptBufferDesc* /*pParameterList*/, PBYTE pbOutput, DWORD cbOutput,
                 DWORD* pcbResult, DWORD dwFlags) {
    const KeyLease key = Key::Acquire(hKey);
    if (!Provider::Acquire(hProvider) || !key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    if (pcbResult == nullptr) return NTE_INVALID_PARAMETER;
    // The legacy flag passes this check only to be answered NTE_NOT_SUPPORTED next, so it wins
    // over a null blob type; hExportKey and pParameterList are never read.
    if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG | NCRYPT_EXPORT_LEGACY_FLAG)) {
        return NTE_BAD_FLAGS;
    }
    if ((dwFlags & NCRYPT_EXPORT_LEGACY_FLAG) != 0) return NTE_NOT_SUPPORTED;
    if (pszBlobType == nullptr) return NTE_INVALID_PARAMETER;
    return key->Export(pszBlobType, {pbOutput, cbOutput, pcbResult});
}

Result Encrypt(EntryTrace& trace, NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
               PBYTE pbInput, DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
               DWORD* pcbResult, DWORD dwFlags) {
    // Encrypt, VerifySignature, SignHash and Decrypt do not check the provider handle; a valid key
    // handle is enough.
    const KeyLease key = Key::Acquire(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    // An empty input is refused here, so the Key never encrypts zero bytes.
    if (pbInput == nullptr || cbInput == 0 || pcbResult == nullptr) {
        return NTE_INVALID_PARAMETER;
    }
    if (HasFlagsOutside(dwFlags, kCipherFlags)) return NTE_BAD_FLAGS;
    return key->Encrypt(View(pbInput, cbInput), pPaddingInfo, {pbOutput, cbOutput, pcbResult},
                        dwFlags);
}

Result VerifySignature(EntryTrace& trace, NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                       void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature,
                       DWORD cbSignature, DWORD dwFlags) {
    const KeyLease key = Key::Acquire(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    // Only the hash is checked; the signature's pointer and size go to the Key as they are.
    if (pbHashValue == nullptr || cbHashValue == 0) return NTE_INVALID_PARAMETER;
    if (HasFlagsOutside(dwFlags, kSignatureFlags)) return NTE_BAD_FLAGS;
    return key->VerifySignature(pPaddingInfo, View(pbHashValue, cbHashValue), pbSignature,
                                cbSignature, dwFlags);
}

Result SignHash(EntryTrace& trace, NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                void* /*pPaddingInfo*/, PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature,
                DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    const KeyLease key = Key::Acquire(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    if (pcbResult == nullptr) return NTE_INVALID_PARAMETER;
    if (HasFlagsOutside(dwFlags, kSignatureFlags)) return NTE_BAD_FLAGS;
    // The size query is answered here; the agent is not asked.
    if (pbSignature == nullptr) {
        *pcbResult = key->SignatureSize();
        return ERROR_SUCCESS;
    }
    // A null hash is allowed only with a size of 0, which View turns into an empty value.
    if (pbHashValue == nullptr && cbHashValue != 0) return NTE_INVALID_PARAMETER;
    return key->SignHash(trace, View(pbHashValue, cbHashValue), dwFlags, pbSignature, cbSignature,
                         pcbResult);
}

Result Decrypt(EntryTrace& trace, NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
               PBYTE pbInput, DWORD cbInput, void* /*pPaddingInfo*/, PBYTE pbOutput, DWORD cbOutput,
               DWORD* pcbResult, DWORD dwFlags) {
    const KeyLease key = Key::Acquire(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    trace.Key(key->Name());
    if (pbInput == nullptr || cbInput == 0 || pcbResult == nullptr) {
        return NTE_INVALID_PARAMETER;
    }
    if (HasFlagsOutside(dwFlags, kCipherFlags)) return NTE_BAD_FLAGS;
    // pPaddingInfo is not passed on; the Key works only from dwFlags.
    return key->Decrypt(trace, View(pbInput, cbInput), dwFlags, {pbOutput, cbOutput, pcbResult});
}

}  // namespace zentrika::ksp
