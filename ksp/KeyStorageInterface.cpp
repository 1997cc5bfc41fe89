// The library's single export and the function table it hands out.

#include "ksp/Entries.h"
#include "ksp/Key.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {
namespace {

// Names of the entries the provider does not offer, for the trace.
constexpr char kCreatePersistedKey[] = "CreatePersistedKey";
constexpr char kSetKeyProperty[] = "SetKeyProperty";
constexpr char kFinalizeKey[] = "FinalizeKey";
constexpr char kDeleteKey[] = "DeleteKey";
constexpr char kEnumKeys[] = "EnumKeys";
constexpr char kImportKey[] = "ImportKey";
constexpr char kPromptUser[] = "PromptUser";
constexpr char kNotifyChangeKey[] = "NotifyChangeKey";
constexpr char kSecretAgreement[] = "SecretAgreement";
constexpr char kDeriveKey[] = "DeriveKey";
constexpr char kFreeSecret[] = "FreeSecret";

// Constant-initialised: loading the library runs no code.
constinit NCRYPT_KEY_STORAGE_FUNCTION_TABLE g_functionTable = {
    .Version = NCRYPT_KEY_STORAGE_INTERFACE_VERSION,
    .OpenProvider = &OpenProvider,
    .OpenKey = &OpenKey,
    .CreatePersistedKey = NotSupported<NCryptCreatePersistedKeyFn, kCreatePersistedKey>(),
    .GetProviderProperty = &GetProviderProperty,
    .GetKeyProperty = &GetKeyProperty,
    .SetProviderProperty = &SetProviderProperty,
    .SetKeyProperty = NotSupported<NCryptSetKeyPropertyFn, kSetKeyProperty>(),
    .FinalizeKey = NotSupported<NCryptFinalizeKeyFn, kFinalizeKey>(),
    .DeleteKey = NotSupported<NCryptDeleteKeyFn, kDeleteKey>(),
    .FreeProvider = &FreeProvider,
    .FreeKey = &FreeKey,
    .FreeBuffer = &FreeBuffer,
    .Encrypt = &Encrypt,
    .Decrypt = &Decrypt,
    .IsAlgSupported = &IsAlgSupported,
    .EnumAlgorithms = &EnumAlgorithms,
    // No key enumeration: answered as not supported rather than left empty, so a caller never
    // jumps through a null entry.
    .EnumKeys = NotSupported<NCryptEnumKeysFn, kEnumKeys>(),
    .ImportKey = NotSupported<NCryptImportKeyFn, kImportKey>(),
    .ExportKey = &ExportKey,
    .SignHash = &SignHash,
    .VerifySignature = &VerifySignature,
    .PromptUser = NotSupported<NCryptPromptUserFn, kPromptUser>(),
    .NotifyChangeKey = NotSupported<NCryptNotifyChangeKeyFn, kNotifyChangeKey>(),
    .SecretAgreement = NotSupported<NCryptSecretAgreementFn, kSecretAgreement>(),
    .DeriveKey = NotSupported<NCryptDeriveKeyFn, kDeriveKey>(),
    .FreeSecret = NotSupported<NCryptFreeSecretFn, kFreeSecret>(),
};

// Library unload: the shared RSA algorithm is closed.
__attribute__((destructor)) void OnUnload() {
    ReleaseSharedState();
}

}  // namespace
}  // namespace zentrika::ksp

extern "C" __attribute__((visibility("default"))) NTSTATUS GetKeyStorageInterface(
    LPCWSTR /*pszProviderName*/, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
    DWORD /*dwFlags*/) {
    // The name and the flags do not matter: there is one table.
    if (ppFunctionTable == nullptr) return STATUS_INVALID_PARAMETER;
    *ppFunctionTable = &zentrika::ksp::g_functionTable;
    return STATUS_SUCCESS;
}
