// The library's single export, the function table it hands out and the guard of every entry:
// each slot of the table runs its typed bridge (Entries.h) with a trace of its own, keeps every
// exception inside the library, and writes the opt-in trace line.

#include <new>

#include "ksp/Bridge.h"
#include "ksp/Entries.h"
#include "ksp/Handles.h"
#include "ksp/Key.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {
namespace {

// Runs one call of an entry, `Result body(EntryTrace&)`, and resolves its result.
template <class Body>
SECURITY_STATUS Guard(const char* entry, Body&& body) noexcept {
    EntryTrace trace(entry);
    SECURITY_STATUS status = NTE_INTERNAL_ERROR;
    try {
        status = body(trace).status;
    } catch (const std::bad_alloc&) {
        trace.Reason("out of memory");
        status = NTE_NO_MEMORY;
    } catch (...) {
        status = NTE_INTERNAL_ERROR;
    }
    trace.Finish(status);
    return status;
}

// A table slot of the exact type `Fn` that runs the bridge `Bridge` under the guard.
template <class Fn, auto Bridge, const char* Name>
struct Guarded;
template <class... Args, auto Bridge, const char* Name>
struct Guarded<SECURITY_STATUS (*)(Args...), Bridge, Name> {
    static SECURITY_STATUS Call(Args... args) {
        return Guard(Name, [&](EntryTrace& trace) { return Bridge(trace, args...); });
    }
};

// The answer of every entry the provider does not offer, whatever its arguments.
template <class Fn, const char* Name>
struct NotSupported;
template <class... Args, const char* Name>
struct NotSupported<SECURITY_STATUS (*)(Args...), Name> {
    static SECURITY_STATUS Call(Args...) {
        return Guard(Name, [](EntryTrace&) -> Result { return NTE_NOT_SUPPORTED; });
    }
};

// The names of the entries, for the trace.
constexpr char kOpenProvider[] = "OpenProvider";
constexpr char kOpenKey[] = "OpenKey";
constexpr char kCreatePersistedKey[] = "CreatePersistedKey";
constexpr char kGetProviderProperty[] = "GetProviderProperty";
constexpr char kGetKeyProperty[] = "GetKeyProperty";
constexpr char kSetProviderProperty[] = "SetProviderProperty";
constexpr char kSetKeyProperty[] = "SetKeyProperty";
constexpr char kFinalizeKey[] = "FinalizeKey";
constexpr char kDeleteKey[] = "DeleteKey";
constexpr char kFreeProvider[] = "FreeProvider";
constexpr char kFreeKey[] = "FreeKey";
constexpr char kFreeBuffer[] = "FreeBuffer";
constexpr char kEncrypt[] = "Encrypt";
constexpr char kDecrypt[] = "Decrypt";
constexpr char kIsAlgSupported[] = "IsAlgSupported";
constexpr char kEnumAlgorithms[] = "EnumAlgorithms";
constexpr char kEnumKeys[] = "EnumKeys";
constexpr char kImportKey[] = "ImportKey";
constexpr char kExportKey[] = "ExportKey";
constexpr char kSignHash[] = "SignHash";
constexpr char kVerifySignature[] = "VerifySignature";
constexpr char kPromptUser[] = "PromptUser";
constexpr char kNotifyChangeKey[] = "NotifyChangeKey";
constexpr char kSecretAgreement[] = "SecretAgreement";
constexpr char kDeriveKey[] = "DeriveKey";
constexpr char kFreeSecret[] = "FreeSecret";

// Constant-initialised: loading the library runs no code.
constinit NCRYPT_KEY_STORAGE_FUNCTION_TABLE g_functionTable = {
    .Version = NCRYPT_KEY_STORAGE_INTERFACE_VERSION,
    .OpenProvider = &Guarded<NCryptOpenStorageProviderFn, OpenProvider, kOpenProvider>::Call,
    .OpenKey = &Guarded<NCryptOpenKeyFn, OpenKey, kOpenKey>::Call,
    .CreatePersistedKey = &NotSupported<NCryptCreatePersistedKeyFn, kCreatePersistedKey>::Call,
    .GetProviderProperty =
        &Guarded<NCryptGetProviderPropertyFn, GetProviderProperty, kGetProviderProperty>::Call,
    .GetKeyProperty = &Guarded<NCryptGetKeyPropertyFn, GetKeyProperty, kGetKeyProperty>::Call,
    .SetProviderProperty =
        &Guarded<NCryptSetProviderPropertyFn, SetProviderProperty, kSetProviderProperty>::Call,
    .SetKeyProperty = &NotSupported<NCryptSetKeyPropertyFn, kSetKeyProperty>::Call,
    .FinalizeKey = &NotSupported<NCryptFinalizeKeyFn, kFinalizeKey>::Call,
    .DeleteKey = &NotSupported<NCryptDeleteKeyFn, kDeleteKey>::Call,
    .FreeProvider = &Guarded<NCryptFreeProviderFn, FreeProvider, kFreeProvider>::Call,
    .FreeKey = &Guarded<NCryptFreeKeyFn, FreeKey, kFreeKey>::Call,
    .FreeBuffer = &Guarded<NCryptFreeBufferFn, FreeBuffer, kFreeBuffer>::Call,
    .Encrypt = &Guarded<NCryptEncryptFn, Encrypt, kEncrypt>::Call,
    .Decrypt = &Guarded<NCryptDecryptFn, Decrypt, kDecrypt>::Call,
    .IsAlgSupported = &Guarded<NCryptIsAlgSupportedFn, IsAlgSupported, kIsAlgSupported>::Call,
    .EnumAlgorithms = &Guarded<NCryptEnumAlgorithmsFn, EnumAlgorithms, kEnumAlgorithms>::Call,
    // No key enumeration: answered as not supported rather than left empty, so a caller never
    // jumps through a null entry.
    .EnumKeys = &NotSupported<NCryptEnumKeysFn, kEnumKeys>::Call,
    .ImportKey = &NotSupported<NCryptImportKeyFn, kImportKey>::Call,
    .ExportKey = &Guarded<NCryptExportKeyFn, ExportKey, kExportKey>::Call,
    .SignHash = &Guarded<NCryptSignHashFn, SignHash, kSignHash>::Call,
    .VerifySignature = &Guarded<NCryptVerifySignatureFn, VerifySignature, kVerifySignature>::Call,
    .PromptUser = &NotSupported<NCryptPromptUserFn, kPromptUser>::Call,
    .NotifyChangeKey = &NotSupported<NCryptNotifyChangeKeyFn, kNotifyChangeKey>::Call,
    .SecretAgreement = &NotSupported<NCryptSecretAgreementFn, kSecretAgreement>::Call,
    .DeriveKey = &NotSupported<NCryptDeriveKeyFn, kDeriveKey>::Call,
    .FreeSecret = &NotSupported<NCryptFreeSecretFn, kFreeSecret>::Call,
};

// Library unload: the objects still registered and an agent set for tests are let go.
__attribute__((destructor)) void OnUnload() {
    ReleaseHandleRegistry();
    ReleaseAgentExchange();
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
