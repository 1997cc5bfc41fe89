// The library's single export and the function table it hands out.

#include "ksp/Entries.h"
#include "ksp/Key.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {
namespace {

// Constant-initialised: loading the library runs no code.
constinit NCRYPT_KEY_STORAGE_FUNCTION_TABLE g_functionTable = {
    .Version = NCRYPT_KEY_STORAGE_INTERFACE_VERSION,
    .OpenProvider = &OpenProvider,
    .OpenKey = &OpenKey,
    .CreatePersistedKey = NotSupported<NCryptCreatePersistedKeyFn>(),
    .GetProviderProperty = &GetProviderProperty,
    .GetKeyProperty = &GetKeyProperty,
    .SetProviderProperty = &SetProviderProperty,
    .SetKeyProperty = NotSupported<NCryptSetKeyPropertyFn>(),
    .FinalizeKey = NotSupported<NCryptFinalizeKeyFn>(),
    .DeleteKey = NotSupported<NCryptDeleteKeyFn>(),
    .FreeProvider = &FreeProvider,
    .FreeKey = &FreeKey,
    .FreeBuffer = &FreeBuffer,
    .Encrypt = &Encrypt,
    .Decrypt = &Decrypt,
    .IsAlgSupported = &IsAlgSupported,
    .EnumAlgorithms = &EnumAlgorithms,
    // No key enumeration: answered as not supported rather than left empty, so a caller never
    // jumps through a null entry.
    .EnumKeys = NotSupported<NCryptEnumKeysFn>(),
    .ImportKey = NotSupported<NCryptImportKeyFn>(),
    .ExportKey = &ExportKey,
    .SignHash = &SignHash,
    .VerifySignature = &VerifySignature,
    .PromptUser = NotSupported<NCryptPromptUserFn>(),
    .NotifyChangeKey = NotSupported<NCryptNotifyChangeKeyFn>(),
    .SecretAgreement = NotSupported<NCryptSecretAgreementFn>(),
    .DeriveKey = NotSupported<NCryptDeriveKeyFn>(),
    .FreeSecret = NotSupported<NCryptFreeSecretFn>(),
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
