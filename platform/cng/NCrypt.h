/*
 * Gives C++ code the exact binary shapes that a CNG key storage router expects from a provider
 * library: integer widths, status and flag values, UTF-16 property and blob names, parameter
 * structures, and the version 1.0 function table with one pointer type per entry. A provider fills
 * an NCRYPT_KEY_STORAGE_FUNCTION_TABLE with its own functions and hands it out through a function
 * of type GetKeyStorageInterfaceFn. The router then calls through the table, passing handles back
 * as opaque integers. Nothing here has code or state; everything depends on field order, sizes and
 * calling convention, so no declaration may be reordered or resized.
 */
#pragma once

// The CNG key storage provider interface: the types, constants and function table through
// which a key storage router drives a provider library. Declared from the published
// signatures with fixed-width types (DWORD/ULONG = uint32_t, handles = uintptr_t, wide text =
// UTF-16 char16_t). Plain C ABI. A file that includes this header never includes windows.h or
// ncrypt.h as well: the names here are the ones those headers declare.

#include <cstdint>

// The calling convention of the table's entries: __stdcall on 32-bit Windows; on 64-bit Windows
// and on Linux there is one convention and the macro is empty.
#ifndef WINAPI
#if defined(_WIN32) && !defined(_WIN64)
#define WINAPI __stdcall
#else
#define WINAPI
#endif
#endif

// ---- Basic types ----

typedef std::uint32_t DWORD;
// ULONG is fixed at 32 bits like DWORD, whereas the native unsigned long of 64-bit Linux is 64
// bits and would change every structure and signature that uses it.
typedef std::uint32_t ULONG;
typedef std::uint16_t USHORT;
typedef std::uint8_t UCHAR;
typedef std::uint8_t* PBYTE;
typedef std::uint8_t* PUCHAR;
typedef void* PVOID;
typedef void* HANDLE;
// Both status types are signed 32-bit values: zero is success, and every failure value below has
// its top bit set, so it reads as negative.
typedef std::int32_t SECURITY_STATUS;
typedef std::int32_t NTSTATUS;
// Wide text uses char16_t because the interface passes UTF-16 code units; wchar_t is 32 bits on
// Linux and would double the size of every character.
typedef const char16_t* LPCWSTR;
typedef char16_t* LPWSTR;

// Handles are integers as wide as a pointer (4 bytes in 32-bit builds, 8 in 64-bit ones), so a
// provider can keep an object's address in one and cast it back. All five kinds are the same type,
// and the compiler does not tell them apart.
typedef std::uintptr_t NCRYPT_HANDLE;
typedef std::uintptr_t NCRYPT_PROV_HANDLE;
typedef std::uintptr_t NCRYPT_KEY_HANDLE;
typedef std::uintptr_t NCRYPT_HASH_HANDLE;
typedef std::uintptr_t NCRYPT_SECRET_HANDLE;

// ---- Result codes ----

#define ZENTRIKA_STATUS(value) static_cast<std::int32_t>(static_cast<std::uint32_t>(value))

inline constexpr SECURITY_STATUS ERROR_SUCCESS = 0;
// The macro wraps each unsigned literal modulo 2^32 into a signed value, which is well defined
// since C++20: 0x80090003 is 2148073475, and 2148073475 − 4294967296 gives −2146893821.
// ERROR_SUCCESS needs no cast.
inline constexpr SECURITY_STATUS NTE_BAD_KEY = ZENTRIKA_STATUS(0x80090003u);
inline constexpr SECURITY_STATUS NTE_BAD_SIGNATURE = ZENTRIKA_STATUS(0x80090006u);
inline constexpr SECURITY_STATUS NTE_BAD_FLAGS = ZENTRIKA_STATUS(0x80090009u);
inline constexpr SECURITY_STATUS NTE_BAD_KEY_STATE = ZENTRIKA_STATUS(0x8009000Bu);
inline constexpr SECURITY_STATUS NTE_NO_MEMORY = ZENTRIKA_STATUS(0x8009000Eu);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = ZENTRIKA_STATUS(0x80090016u);
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE = ZENTRIKA_STATUS(0x80090026u);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = ZENTRIKA_STATUS(0x80090027u);
// Entries with pbOutput, cbOutput and pcbResult return this when the caller's buffer is shorter
// than the result.
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = ZENTRIKA_STATUS(0x80090028u);
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = ZENTRIKA_STATUS(0x80090029u);
inline constexpr SECURITY_STATUS NTE_INTERNAL_ERROR = ZENTRIKA_STATUS(0x8009002Du);

// Statuses of the primitive (BCrypt) layer.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// These BCrypt statuses lie in a different range from the NTE_ codes, so passing a result from one
// layer to the other needs an explicit mapping.
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = ZENTRIKA_STATUS(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ZENTRIKA_STATUS(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = ZENTRIKA_STATUS(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ZENTRIKA_STATUS(0xC0000023u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ZENTRIKA_STATUS(0xC000009Au);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = ZENTRIKA_STATUS(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_SIGNATURE = ZENTRIKA_STATUS(0xC000A000u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ZENTRIKA_STATUS(0xC0000001u);

#undef ZENTRIKA_STATUS

// ---- Flags ----

inline constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x00000001;
// The NCRYPT_PAD_ bits and the BCRYPT_PAD_ bits below share the values 1, 2, 4 and 8, so a padding
// flag from one layer can be tested against the other layer's constants unchanged.
inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x00000002;
inline constexpr DWORD NCRYPT_PAD_OAEP_FLAG = 0x00000004;
inline constexpr DWORD NCRYPT_PAD_PSS_FLAG = 0x00000008;
// Flags are single bits in one DWORD and combine with |; for example, NCRYPT_SILENT_FLAG |
// NCRYPT_PERSIST_ONLY_FLAG is 0x40000040.
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x00000040;
inline constexpr DWORD NCRYPT_EXPORT_LEGACY_FLAG = 0x00000800;
inline constexpr DWORD NCRYPT_PERSIST_ONLY_FLAG = 0x40000000;

inline constexpr ULONG BCRYPT_PAD_NONE = 0x00000001;
inline constexpr ULONG BCRYPT_PAD_PKCS1 = 0x00000002;
inline constexpr ULONG BCRYPT_PAD_OAEP = 0x00000004;
inline constexpr ULONG BCRYPT_PAD_PSS = 0x00000008;

// Security-information bits accepted with the "Security Descr" property.
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;
// These bits combine in one DWORD: owner and DACL together give 0x5.
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr DWORD LABEL_SECURITY_INFORMATION = 0x00000010;

// Key-usage bits: allowing both decryption and signing gives 0x3.
inline constexpr DWORD NCRYPT_ALLOW_DECRYPT_FLAG = 0x00000001;
inline constexpr DWORD NCRYPT_ALLOW_SIGNING_FLAG = 0x00000002;

inline constexpr DWORD NCRYPT_IMPL_HARDWARE_FLAG = 0x00000001;
inline constexpr DWORD NCRYPT_IMPL_SOFTWARE_FLAG = 0x00000002;

// Operation classes are separate bits, so several can be asked for at once: cipher and hash
// together give 0x3, and asymmetric encryption with signature gives 0x14.
inline constexpr DWORD NCRYPT_CIPHER_OPERATION = 0x00000001;
inline constexpr DWORD NCRYPT_HASH_OPERATION = 0x00000002;
inline constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION = 0x00000004;
inline constexpr DWORD NCRYPT_SECRET_AGREEMENT_OPERATION = 0x00000008;
inline constexpr DWORD NCRYPT_SIGNATURE_OPERATION = 0x00000010;

// Interface identifiers are consecutive numbers from 1 to 5, not bits. They can only be compared
// for equality: 0x3 here means asymmetric encryption, not cipher plus hash.
inline constexpr DWORD NCRYPT_CIPHER_INTERFACE = 0x00000001;
inline constexpr DWORD NCRYPT_HASH_INTERFACE = 0x00000002;
inline constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE = 0x00000003;
inline constexpr DWORD NCRYPT_SECRET_AGREEMENT_INTERFACE = 0x00000004;
inline constexpr DWORD NCRYPT_SIGNATURE_INTERFACE = 0x00000005;

// Goes in the Magic field of BCRYPT_RSAKEY_BLOB to mark a public RSA blob; a reader checks it
// before relying on the lengths that follow.
inline constexpr ULONG BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;  // "RSA1"

// ---- Names ----

inline constexpr char16_t NCRYPT_RSA_ALGORITHM[] = u"RSA";
// The algorithm name and the group name hold the same text in separate arrays, so they must be
// compared by content, never by address. sizeof of either is 8 bytes: three UTF-16 units plus the
// terminating zero.
inline constexpr char16_t NCRYPT_RSA_ALGORITHM_GROUP[] = u"RSA";

// These hash names are what a padding-info structure carries in pszAlgId to say which hash the
// signed or encrypted value used.
inline constexpr char16_t BCRYPT_SHA1_ALGORITHM[] = u"SHA1";
inline constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
inline constexpr char16_t BCRYPT_SHA384_ALGORITHM[] = u"SHA384";
inline constexpr char16_t BCRYPT_SHA512_ALGORITHM[] = u"SHA512";

// Provider properties.
inline constexpr char16_t NCRYPT_IMPL_TYPE_PROPERTY[] = u"Impl Type";
inline constexpr char16_t NCRYPT_MAX_NAME_LENGTH_PROPERTY[] = u"Max Name Length";
inline constexpr char16_t NCRYPT_NAME_PROPERTY[] = u"Name";
inline constexpr char16_t NCRYPT_VERSION_PROPERTY[] = u"Version";
inline constexpr char16_t NCRYPT_USE_CONTEXT_PROPERTY[] = u"Use Context";
inline constexpr char16_t NCRYPT_SECURITY_DESCR_SUPPORT_PROPERTY[] = u"Security Descr Support";

// Key properties.
inline constexpr char16_t NCRYPT_ALGORITHM_PROPERTY[] = u"Algorithm Name";
inline constexpr char16_t NCRYPT_ALGORITHM_GROUP_PROPERTY[] = u"Algorithm Group";
inline constexpr char16_t NCRYPT_BLOCK_LENGTH_PROPERTY[] = u"Block Length";
inline constexpr char16_t NCRYPT_EXPORT_POLICY_PROPERTY[] = u"Export Policy";
inline constexpr char16_t NCRYPT_KEY_USAGE_PROPERTY[] = u"Key Usage";
inline constexpr char16_t NCRYPT_KEY_TYPE_PROPERTY[] = u"Key Type";
inline constexpr char16_t NCRYPT_LENGTH_PROPERTY[] = u"Length";
inline constexpr char16_t NCRYPT_LENGTHS_PROPERTY[] = u"Lengths";
inline constexpr char16_t NCRYPT_UNIQUE_NAME_PROPERTY[] = u"Unique Name";
inline constexpr char16_t NCRYPT_SECURITY_DESCR_PROPERTY[] = u"Security Descr";

// Primitive-layer properties.
inline constexpr char16_t BCRYPT_SIGNATURE_LENGTH[] = u"SignatureLength";
inline constexpr char16_t BCRYPT_KEY_LENGTHS[] = u"KeyLengths";

// Key blob types.
inline constexpr char16_t BCRYPT_PUBLIC_KEY_BLOB[] = u"PUBLICBLOB";
inline constexpr char16_t BCRYPT_PRIVATE_KEY_BLOB[] = u"PRIVATEBLOB";
inline constexpr char16_t BCRYPT_RSAPUBLIC_BLOB[] = u"RSAPUBLICBLOB";
inline constexpr char16_t BCRYPT_RSAPRIVATE_BLOB[] = u"RSAPRIVATEBLOB";
inline constexpr char16_t BCRYPT_RSAFULLPRIVATE_BLOB[] = u"RSAFULLPRIVATEBLOB";
inline constexpr char16_t NCRYPT_PKCS7_ENVELOPE_BLOB[] = u"PKCS7_ENVELOPE";
inline constexpr char16_t NCRYPT_PKCS8_PRIVATE_KEY_BLOB[] = u"PKCS8_PRIVATEKEY";

// ---- Structures ----

typedef struct _BCRYPT_INTERFACE_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
} BCRYPT_INTERFACE_VERSION;

// The value a provider puts in its table's Version field: major 1, minor 0, matching the layout of
// NCRYPT_KEY_STORAGE_FUNCTION_TABLE below.
inline constexpr BCRYPT_INTERFACE_VERSION NCRYPT_KEY_STORAGE_INTERFACE_VERSION = {1, 0};

// dwClass holds one of the interface numbers and dwAlgOperations a set of operation bits; an RSA
// entry might pair NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE with the bits 0x14.
typedef struct _NCryptAlgorithmName {
    LPWSTR pszName;
    DWORD dwClass;
    DWORD dwAlgOperations;
    DWORD dwFlags;
} NCryptAlgorithmName;

// Handed out by EnumKeys through ppKeyName, one key per call, with ppEnumState carrying the
// position from one call to the next.
typedef struct NCryptKeyName {
    LPWSTR pszName;
    LPWSTR pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
} NCryptKeyName;

// One typed parameter: cbBuffer bytes at pvBuffer, with BufferType saying what kind of data they
// hold.
typedef struct _NCryptBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
} NCryptBuffer, *PNCryptBuffer;

// A parameter list of cBuffers entries starting at pBuffers, as taken by ImportKey, ExportKey and
// DeriveKey.
typedef struct _NCryptBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PNCryptBuffer pBuffers;
} NCryptBufferDesc, *PNCryptBufferDesc;

// Padding info is passed as void* pPaddingInfo, so the padding flag in dwFlags is the only thing
// that tells the callee which of these three structures the pointer holds; a mismatch reads the
// wrong layout.
typedef struct _BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;

typedef struct _BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    ULONG cbSalt;
} BCRYPT_PSS_PADDING_INFO;

typedef struct _BCRYPT_OAEP_PADDING_INFO {
    LPCWSTR pszAlgId;
    PUCHAR pbLabel;
    ULONG cbLabel;
} BCRYPT_OAEP_PADDING_INFO;

// Header of an RSA key blob; exponent and modulus (big-endian) follow it.
typedef struct _BCRYPT_RSAKEY_BLOB {
    // The header is six 32-bit fields (24 bytes) with no padding. For a 2048-bit key with a
    // three-byte exponent, cbModulus is 256, and a public blob is 24 + 3 + 256 = 283 bytes.
    ULONG Magic;
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
} BCRYPT_RSAKEY_BLOB;

// Valid lengths run from dwMinLength to dwMaxLength in steps of dwIncrement; with 1024, 4096 and
// 1024 they are 1024, 2048, 3072 and 4096.
typedef struct __BCRYPT_KEY_LENGTHS_STRUCT {
    ULONG dwMinLength;
    ULONG dwMaxLength;
    ULONG dwIncrement;
} BCRYPT_KEY_LENGTHS_STRUCT;

// Has the same three members as BCRYPT_KEY_LENGTHS_STRUCT, followed by a default length, for 16
// bytes in all.
typedef struct __NCRYPT_SUPPORTED_LENGTHS {
    DWORD dwMinLength;
    DWORD dwMaxLength;
    DWORD dwIncrement;
    DWORD dwDefaultLength;
} NCRYPT_SUPPORTED_LENGTHS;

// ---- Provider entries ----

extern "C" {

// OpenProvider writes the provider handle through phProvider; every later entry takes that handle
// as its first argument until FreeProvider releases it.
typedef SECURITY_STATUS (WINAPI *NCryptOpenStorageProviderFn)(NCRYPT_PROV_HANDLE* phProvider,
                                                       LPCWSTR pszProviderName, DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptOpenKeyFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                           LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                                           DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptCreatePersistedKeyFn)(NCRYPT_PROV_HANDLE hProvider,
                                                      NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                                      LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                                                      DWORD dwFlags);
// Get entries report the bytes written, or needed, through pcbResult; a cbOutput smaller than the
// result gives NTE_BUFFER_TOO_SMALL.
typedef SECURITY_STATUS (WINAPI *NCryptGetProviderPropertyFn)(NCRYPT_PROV_HANDLE hProvider,
                                                       LPCWSTR pszProperty, PBYTE pbOutput,
                                                       DWORD cbOutput, DWORD* pcbResult,
                                                       DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptGetKeyPropertyFn)(NCRYPT_PROV_HANDLE hProvider,
                                                  NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty,
                                                  PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                  DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptSetProviderPropertyFn)(NCRYPT_PROV_HANDLE hProvider,
                                                       LPCWSTR pszProperty, PBYTE pbInput,
                                                       DWORD cbInput, DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptSetKeyPropertyFn)(NCRYPT_PROV_HANDLE hProvider,
                                                  NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty,
                                                  PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
// A key from CreatePersistedKey is only prepared; properties such as its length are set with
// SetKeyProperty before FinalizeKey makes it usable, so the calls must come in that order.
typedef SECURITY_STATUS (WINAPI *NCryptFinalizeKeyFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                               DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptDeleteKeyFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                             DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptFreeProviderFn)(NCRYPT_PROV_HANDLE hProvider);
typedef SECURITY_STATUS (WINAPI *NCryptFreeKeyFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
// Releases memory that the provider allocated and handed out, such as the lists returned by
// EnumAlgorithms and EnumKeys.
typedef SECURITY_STATUS (WINAPI *NCryptFreeBufferFn)(PVOID pvInput);
typedef SECURITY_STATUS (WINAPI *NCryptEncryptFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                           PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                           PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                           DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptDecryptFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                           PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                           PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                           DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptIsAlgSupportedFn)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId,
                                                  DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptEnumAlgorithmsFn)(NCRYPT_PROV_HANDLE hProvider,
                                                  DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                                  NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptEnumKeysFn)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope,
                                            NCryptKeyName** ppKeyName, PVOID* ppEnumState,
                                            DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptImportKeyFn)(NCRYPT_PROV_HANDLE hProvider,
                                             NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                             NCryptBufferDesc* pParameterList,
                                             NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData,
                                             DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptExportKeyFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                             NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                             NCryptBufferDesc* pParameterList, PBYTE pbOutput,
                                             DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
// SignHash receives a hash already computed, not the message; the padding info names which hash it
// is.
typedef SECURITY_STATUS (WINAPI *NCryptSignHashFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                            void* pPaddingInfo, PBYTE pbHashValue,
                                            DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                            DWORD* pcbResult, DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptVerifySignatureFn)(NCRYPT_PROV_HANDLE hProvider,
                                                   NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                                                   PBYTE pbHashValue, DWORD cbHashValue,
                                                   PBYTE pbSignature, DWORD cbSignature,
                                                   DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptPromptUserFn)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                              LPCWSTR pszOperation, DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptNotifyChangeKeyFn)(NCRYPT_PROV_HANDLE hProvider, HANDLE* phEvent,
                                                   DWORD dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptSecretAgreementFn)(NCRYPT_PROV_HANDLE hProvider,
                                                   NCRYPT_KEY_HANDLE hPrivKey,
                                                   NCRYPT_KEY_HANDLE hPubKey,
                                                   NCRYPT_SECRET_HANDLE* phAgreedSecret,
                                                   DWORD dwFlags);
// dwFlags is declared ULONG here rather than DWORD; both are 32 bits, so the ABI is the same.
typedef SECURITY_STATUS (WINAPI *NCryptDeriveKeyFn)(NCRYPT_PROV_HANDLE hProvider,
                                             NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
                                             NCryptBufferDesc* pParameterList, PBYTE pbDerivedKey,
                                             DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
typedef SECURITY_STATUS (WINAPI *NCryptFreeSecretFn)(NCRYPT_PROV_HANDLE hProvider,
                                              NCRYPT_SECRET_HANDLE hSharedSecret);

// Version 1.0 of the table, entries in their published order.
typedef struct _NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
    // Each slot is one pointer in this exact order; adding, removing or moving a slot shifts the
    // offset of every later entry, and the router would then call the wrong function.
    BCRYPT_INTERFACE_VERSION Version;
    NCryptOpenStorageProviderFn OpenProvider;
    NCryptOpenKeyFn OpenKey;
    NCryptCreatePersistedKeyFn CreatePersistedKey;
    NCryptGetProviderPropertyFn GetProviderProperty;
    NCryptGetKeyPropertyFn GetKeyProperty;
    NCryptSetProviderPropertyFn SetProviderProperty;
    NCryptSetKeyPropertyFn SetKeyProperty;
    NCryptFinalizeKeyFn FinalizeKey;
    NCryptDeleteKeyFn DeleteKey;
    NCryptFreeProviderFn FreeProvider;
    NCryptFreeKeyFn FreeKey;
    NCryptFreeBufferFn FreeBuffer;
    NCryptEncryptFn Encrypt;
    NCryptDecryptFn Decrypt;
    NCryptIsAlgSupportedFn IsAlgSupported;
    NCryptEnumAlgorithmsFn EnumAlgorithms;
    NCryptEnumKeysFn EnumKeys;
    NCryptImportKeyFn ImportKey;
    NCryptExportKeyFn ExportKey;
    NCryptSignHashFn SignHash;
    NCryptVerifySignatureFn VerifySignature;
    NCryptPromptUserFn PromptUser;
    NCryptNotifyChangeKeyFn NotifyChangeKey;
    NCryptSecretAgreementFn SecretAgreement;
    NCryptDeriveKeyFn DeriveKey;
    // FreeSecret closes the handle that SecretAgreement produced; DeriveKey reads from that handle
    // in between.
    NCryptFreeSecretFn FreeSecret;
} NCRYPT_KEY_STORAGE_FUNCTION_TABLE;

// The one export of a provider library.
typedef NTSTATUS (WINAPI *GetKeyStorageInterfaceFn)(LPCWSTR pszProviderName,
                                             NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                             DWORD dwFlags);

}  // extern "C"
