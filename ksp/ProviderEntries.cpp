// Entries that work on the provider handle alone: everything here is answered locally.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ksp/Entries.h"
#include "ksp/EntryGuard.h"
#include "ksp/ProviderObjects.h"

namespace zentrika::ksp {
namespace {

// These are the longest accepted property name and the values reported for Max Name Length,
// Version and Security Descr Support.
constexpr std::size_t kMaxPropertyNameChars = 64;
constexpr DWORD kMaxNameLength = 260;
constexpr DWORD kProviderVersion = 0x00010000;
constexpr DWORD kSecurityDescrSupport = 1;

// A null name, or one with no terminator within its first 65 characters, is unusable. This check
// also bounds the string_view scans that come later.
bool IsUsablePropertyName(LPCWSTR name) {
    return name != nullptr && BoundedLength(name, kMaxPropertyNameChars).has_value();
}

}  // namespace

SECURITY_STATUS OpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                             DWORD /*dwFlags*/) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        // Flags are ignored here; both pointers are required.
        if (phProvider == nullptr || pszProviderName == nullptr) return NTE_INVALID_PARAMETER;
        ProviderObject* provider = nullptr;
        const SECURITY_STATUS status = CreateProviderObject(pszProviderName, &provider);
        if (status != ERROR_SUCCESS) return status;
        *phProvider = reinterpret_cast<NCRYPT_PROV_HANDLE>(provider);
        return ERROR_SUCCESS;
    });
}

SECURITY_STATUS FreeProvider(NCRYPT_PROV_HANDLE hProvider) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        // This entry's own lease keeps the block allocated through Retire, so it cannot be freed
        // between the lookup and the retire.
        ProviderLease provider = AcquireProvider(hProvider);
        if (!provider) return NTE_INVALID_HANDLE;
        // Destroyed when the last entry still using it returns; refused from now on.
        return provider.Retire() ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
    });
}

SECURITY_STATUS GetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                    PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                    DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const ProviderLease provider = AcquireProvider(hProvider);
        // Checks run handle first, then arguments, then flags, so a bad handle is reported even
        // when the arguments are also bad. The silent flag is the only one allowed.
        if (!provider) return NTE_INVALID_HANDLE;
        if (!IsUsablePropertyName(pszProperty) || pcbResult == nullptr) {
            return NTE_INVALID_PARAMETER;
        }
        if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;

        // IsUsablePropertyName found a terminator within 64 characters, so this scan is bounded.
        const std::u16string_view property(pszProperty);
        if (property == NCRYPT_IMPL_TYPE_PROPERTY) {
            return WriteDword(NCRYPT_IMPL_SOFTWARE_FLAG, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_MAX_NAME_LENGTH_PROPERTY) {
            return WriteDword(kMaxNameLength, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_NAME_PROPERTY) {
            const std::u16string_view name(provider->name);
            // The name is written with its terminator, as size + 1 characters; a 3-character name
            // writes 4.
            return WriteText({name.data(), name.size() + 1}, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_VERSION_PROPERTY) {
            return WriteDword(kProviderVersion, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_USE_CONTEXT_PROPERTY) {
            std::u16string context;
            // GetUseContext already appends the terminator. With nothing stored, the property
            // reads as NTE_INTERNAL_ERROR.
            if (!GetUseContext(provider.get(), &context)) return NTE_INTERNAL_ERROR;
            return WriteText(context, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_SECURITY_DESCR_SUPPORT_PROPERTY) {
            return WriteDword(kSecurityDescrSupport, pbOutput, cbOutput, pcbResult);
        }
        return NTE_NOT_SUPPORTED;
    });
}

SECURITY_STATUS SetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                    PBYTE pbInput, DWORD cbInput, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const ProviderLease provider = AcquireProvider(hProvider);
        if (!provider) return NTE_INVALID_HANDLE;
        // A null input is refused even when cbInput is zero. A non-null input of zero length
        // stores an empty context.
        if (!IsUsablePropertyName(pszProperty) || pbInput == nullptr) {
            return NTE_INVALID_PARAMETER;
        }
        if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
        if (std::u16string_view(pszProperty) == NCRYPT_USE_CONTEXT_PROPERTY) {
            return SetUseContext(provider.get(), pbInput, cbInput);
        }
        return NTE_NOT_SUPPORTED;
    });
}

SECURITY_STATUS IsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        // The lease ends with this statement; only the handle's validity matters here.
        if (!AcquireProvider(hProvider)) return NTE_INVALID_HANDLE;
        if (pszAlgId == nullptr) return NTE_INVALID_PARAMETER;
        if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
        // RSA is the only algorithm reported as supported.
        return std::u16string_view(pszAlgId) == NCRYPT_RSA_ALGORITHM ? ERROR_SUCCESS
                                                                     : NTE_NOT_SUPPORTED;
    });
}

SECURITY_STATUS EnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                               DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        if (!AcquireProvider(hProvider)) return NTE_INVALID_HANDLE;
        if (pdwAlgCount == nullptr || ppAlgList == nullptr) return NTE_INVALID_PARAMETER;
        if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
        constexpr DWORD kRsaOperations =
            NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION;
        // Zero asks for every operation. Otherwise at least one of encryption or signature must be
        // requested, and the one RSA entry is returned either way.
        if (dwAlgOperations != 0 && (dwAlgOperations & kRsaOperations) == 0) {
            return NTE_NOT_SUPPORTED;
        }
        // One block: the entry, then the text it points to. FreeBuffer releases it whole.
        constexpr std::size_t kNameBytes = sizeof NCRYPT_RSA_ALGORITHM;
        // The block comes from calloc so that FreeBuffer's std::free matches it; calloc also
        // zero-fills the entry.
        auto* list = static_cast<NCryptAlgorithmName*>(
            std::calloc(1, sizeof(NCryptAlgorithmName) + kNameBytes));
        if (list == nullptr) return NTE_NO_MEMORY;
        // The name copy starts right after the entry in the same block. sizeof the literal counts
        // its terminator, so the copy ends terminated.
        auto* name = reinterpret_cast<char16_t*>(list + 1);
        std::memcpy(name, NCRYPT_RSA_ALGORITHM, kNameBytes);
        list->pszName = name;
        list->dwClass = NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE;
        list->dwAlgOperations = kRsaOperations;
        list->dwFlags = 0;
        *pdwAlgCount = 1;
        *ppAlgList = list;
        return ERROR_SUCCESS;
    });
}

SECURITY_STATUS FreeBuffer(PVOID pvInput) {
    // Every buffer handed out by these entries comes from calloc, and std::free accepts a null
    // pointer.
    std::free(pvInput);
    return ERROR_SUCCESS;
}

}  // namespace zentrika::ksp
