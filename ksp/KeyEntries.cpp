// Entries that work on a key handle. Properties, export, encryption and verification are
// answered locally with the key's public part; opening a key, signing and decrypting ask the
// agent over the pipe.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ksp/Entries.h"
#include "ksp/EntryGuard.h"
#include "ksp/PipeClient.h"
#include "ksp/ProviderObjects.h"
#include "ksp/Status.h"
#include "platform/Endian.h"
#include "platform/SecureBuffer.h"

namespace zentrika::ksp {
namespace {

constexpr std::size_t kMaxPropertyNameChars = 64;
constexpr std::size_t kMinPublicBlobSize = sizeof(BCRYPT_RSAKEY_BLOB);
constexpr DWORD kDefaultKeyLength = 1024;
constexpr DWORD kUserKey = 0;
constexpr DWORD kSecurityInformationBits = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION;
constexpr DWORD kCipherFlags =
    NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG;
constexpr DWORD kSignatureFlags = NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG;

// Frees a key object that is not handed out.
struct KeyObjectDeleter {
    void operator()(KeyObject* key) const noexcept { DestroyKeyObject(key); }
};
using KeyObjectPtr = std::unique_ptr<KeyObject, KeyObjectDeleter>;

// The key name as it travels: UTF-16LE, no terminator.
void AppendKeyName(SecureBytes& out, const char16_t* name) {
    for (const char16_t* p = name; *p != u'\0'; ++p) {
        out.push_back(static_cast<std::uint8_t>(*p & 0xFF));
        out.push_back(static_cast<std::uint8_t>(*p >> 8));
    }
}

std::size_t KeyNameBytes(const char16_t* name) {
    return std::char_traits<char16_t>::length(name) * sizeof(char16_t);
}

// Type 2 and 3 payload: data length, data, name byte count, name, the caller's flags.
SecureBytes OperationPayload(const std::uint8_t* data, DWORD size, const char16_t* name,
                             DWORD flags) {
    SecureBytes payload;
    payload.reserve(12 + size + KeyNameBytes(name));
    AppendU32LE(payload, size);
    if (size != 0) payload.insert(payload.end(), data, data + size);
    AppendU32LE(payload, static_cast<std::uint32_t>(KeyNameBytes(name)));
    AppendKeyName(payload, name);
    AppendU32LE(payload, flags);
    return payload;
}

bool IsPrivateBlobType(std::u16string_view type) {
    return type == BCRYPT_PRIVATE_KEY_BLOB || type == BCRYPT_RSAPRIVATE_BLOB ||
           type == BCRYPT_RSAFULLPRIVATE_BLOB || type == NCRYPT_PKCS7_ENVELOPE_BLOB ||
           type == NCRYPT_PKCS8_PRIVATE_KEY_BLOB;
}

}  // namespace

SECURITY_STATUS OpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                        LPCWSTR pszKeyName, DWORD /*dwLegacyKeySpec*/, DWORD /*dwFlags*/) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        // The provider is not used, but a key is only opened under one that was opened.
        if (!AcquireProvider(hProvider)) return NTE_INVALID_HANDLE;
        if (phKey == nullptr || pszKeyName == nullptr) return NTE_INVALID_PARAMETER;
        KeyObject* created = nullptr;
        SECURITY_STATUS status = CreateKeyObject(pszKeyName, &created);
        if (status != ERROR_SUCCESS) return status;
        KeyObjectPtr key(created);
        status = SharedRsaAlgorithm(&key->algorithm);
        if (status != ERROR_SUCCESS) return status;

        SecureBytes request;
        AppendKeyName(request, key->name);
        std::optional<SecureBytes> blob;
        if (PipeRoundTrip(kPublicKeyRequest, request, &blob) != ERROR_SUCCESS) {
            return NTE_BAD_KEYSET;
        }
        if (!blob || blob->size() < kMinPublicBlobSize) return NTE_BAD_KEY;

        std::unique_ptr<RsaPublicKeyObject> publicKey;
        const NTSTATUS imported = key->algorithm->ImportKeyPair(
            BCRYPT_RSAPUBLIC_BLOB, blob->data(), static_cast<ULONG>(blob->size()), &publicKey);
        if (imported != STATUS_SUCCESS) return MapPrimitiveStatus(imported);

        key->lengthInBits = publicKey->BitLength();
        key->publicKey = publicKey.release();
        key->publicKeyPresent = true;
        *phKey = reinterpret_cast<NCRYPT_KEY_HANDLE>(key.release());
        return ERROR_SUCCESS;
    });
}

SECURITY_STATUS FreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        KeyLease key = AcquireKey(hKey);
        if (!AcquireProvider(hProvider) || !key) return NTE_INVALID_HANDLE;
        // Destroyed when the last entry still using it returns; refused from now on.
        return key.Retire() ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
    });
}

SECURITY_STATUS GetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                               LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                               DWORD* pcbResult, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!AcquireProvider(hProvider) || !key) return NTE_INVALID_HANDLE;
        if (pszProperty == nullptr || !BoundedLength(pszProperty, kMaxPropertyNameChars) ||
            pcbResult == nullptr) {
            return NTE_INVALID_PARAMETER;
        }
        const std::u16string_view property(pszProperty);
        const bool securityDescriptor = property == NCRYPT_SECURITY_DESCR_PROPERTY;
        const DWORD allowed = securityDescriptor ? NCRYPT_SILENT_FLAG | kSecurityInformationBits
                                                 : NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG;
        if (HasFlagsOutside(dwFlags, allowed)) return NTE_BAD_FLAGS;

        if (property == NCRYPT_ALGORITHM_PROPERTY) {
            return WriteText({NCRYPT_RSA_ALGORITHM, 4}, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_ALGORITHM_GROUP_PROPERTY) {
            return WriteText({NCRYPT_RSA_ALGORITHM_GROUP, 4}, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_BLOCK_LENGTH_PROPERTY) {
            return WriteDword((key->lengthInBits + 7) / 8, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_EXPORT_POLICY_PROPERTY) {
            return WriteDword(key->exportPolicy, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_KEY_USAGE_PROPERTY) {
            return WriteDword(key->keyUsage, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_KEY_TYPE_PROPERTY) {
            return WriteDword(kUserKey, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_LENGTH_PROPERTY) {
            return WriteDword(key->lengthInBits, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_LENGTHS_PROPERTY) {
            const BCRYPT_KEY_LENGTHS_STRUCT lengths = key->algorithm->KeyLengths();
            const NCRYPT_SUPPORTED_LENGTHS value{lengths.dwMinLength, lengths.dwMaxLength,
                                                 lengths.dwIncrement, kDefaultKeyLength};
            return WriteProperty(&value, sizeof value, pbOutput, cbOutput, pcbResult);
        }
        if (property == NCRYPT_NAME_PROPERTY || property == NCRYPT_UNIQUE_NAME_PROPERTY) {
            const std::u16string_view name(key->name);
            return WriteText({name.data(), name.size() + 1}, pbOutput, cbOutput, pcbResult);
        }
        return NTE_NOT_SUPPORTED;
    });
}

SECURITY_STATUS ExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                          NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR pszBlobType,
                          NCryptBufferDesc* /*pParameterList*/, PBYTE pbOutput, DWORD cbOutput,
                          DWORD* pcbResult, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!AcquireProvider(hProvider) || !key) return NTE_INVALID_HANDLE;
        if (pcbResult == nullptr) return NTE_INVALID_PARAMETER;
        if (HasFlagsOutside(dwFlags, NCRYPT_SILENT_FLAG | NCRYPT_EXPORT_LEGACY_FLAG)) {
            return NTE_BAD_FLAGS;
        }
        if ((dwFlags & NCRYPT_EXPORT_LEGACY_FLAG) != 0) return NTE_NOT_SUPPORTED;
        if (pszBlobType == nullptr) return NTE_INVALID_PARAMETER;
        const std::u16string_view type(pszBlobType);
        if (type == BCRYPT_PUBLIC_KEY_BLOB || type == BCRYPT_RSAPUBLIC_BLOB) {
            if (!key->publicKeyPresent) return NTE_BAD_KEY_STATE;
            return MapPrimitiveStatus(
                key->publicKey->Export(pszBlobType, pbOutput, cbOutput, pcbResult));
        }
        if (IsPrivateBlobType(type)) return NTE_NOT_SUPPORTED;
        return NTE_INVALID_PARAMETER;
    });
}

SECURITY_STATUS Encrypt(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                        DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                        DWORD* pcbResult, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!key) return NTE_INVALID_HANDLE;
        if (!key->publicKeyPresent) return NTE_BAD_KEY_STATE;
        if (pbInput == nullptr || cbInput == 0 || pcbResult == nullptr) {
            return NTE_INVALID_PARAMETER;
        }
        if (HasFlagsOutside(dwFlags, kCipherFlags)) return NTE_BAD_FLAGS;
        return MapPrimitiveStatus(key->publicKey->Encrypt(pbInput, cbInput, pPaddingInfo, pbOutput,
                                                          cbOutput, pcbResult, dwFlags));
    });
}

SECURITY_STATUS VerifySignature(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!key) return NTE_INVALID_HANDLE;
        if (!key->publicKeyPresent) return NTE_BAD_KEY_STATE;
        if (pbHashValue == nullptr || cbHashValue == 0) return NTE_INVALID_PARAMETER;
        if (HasFlagsOutside(dwFlags, kSignatureFlags)) return NTE_BAD_FLAGS;
        return MapPrimitiveStatus(key->publicKey->VerifySignature(
            pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, dwFlags));
    });
}

SECURITY_STATUS SignHash(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                         void* /*pPaddingInfo*/, PBYTE pbHashValue, DWORD cbHashValue,
                         PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!key) return NTE_INVALID_HANDLE;
        if (pcbResult == nullptr) return NTE_INVALID_PARAMETER;
        if (HasFlagsOutside(dwFlags, kSignatureFlags)) return NTE_BAD_FLAGS;
        if (pbSignature == nullptr) {
            // The size query is answered here; the agent is not asked.
            if (!key->publicKeyPresent) return NTE_BAD_KEY_STATE;
            return MapPrimitiveStatus(key->publicKey->GetSignatureLength(pcbResult));
        }
        if (pbHashValue == nullptr && cbHashValue != 0) return NTE_INVALID_PARAMETER;

        const SecureBytes request = OperationPayload(pbHashValue, cbHashValue, key->name, dwFlags);
        std::optional<SecureBytes> signature;
        const SECURITY_STATUS status = PipeRoundTrip(kSignHashRequest, request, &signature);
        if (status != ERROR_SUCCESS) return status;
        if (!signature || signature->empty()) return NTE_INTERNAL_ERROR;
        if (signature->size() > cbSignature) return NTE_BUFFER_TOO_SMALL;
        std::memcpy(pbSignature, signature->data(), signature->size());
        *pcbResult = static_cast<DWORD>(signature->size());
        return ERROR_SUCCESS;
    });
}

SECURITY_STATUS Decrypt(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                        DWORD cbInput, void* /*pPaddingInfo*/, PBYTE pbOutput, DWORD cbOutput,
                        DWORD* pcbResult, DWORD dwFlags) {
    return GuardEntry([&]() -> SECURITY_STATUS {
        const KeyLease key = AcquireKey(hKey);
        if (!key) return NTE_INVALID_HANDLE;
        if (pbInput == nullptr || cbInput == 0 || pcbResult == nullptr) {
            return NTE_INVALID_PARAMETER;
        }
        if (HasFlagsOutside(dwFlags, kCipherFlags)) return NTE_BAD_FLAGS;
        if (cbInput != (key->lengthInBits + 7) / 8) return NTE_INVALID_PARAMETER;

        const SecureBytes request = OperationPayload(pbInput, cbInput, key->name, dwFlags);
        std::optional<SecureBytes> plaintext;
        const SECURITY_STATUS status = PipeRoundTrip(kDecryptRequest, request, &plaintext);
        if (status != ERROR_SUCCESS) return status;
        if (!plaintext || plaintext->empty()) return NTE_INTERNAL_ERROR;
        const auto size = static_cast<DWORD>(plaintext->size());
        if (pbOutput != nullptr) {
            if (size > cbOutput) {
                *pcbResult = size;
                return NTE_BUFFER_TOO_SMALL;
            }
            std::memcpy(pbOutput, plaintext->data(), size);
        }
        *pcbResult = size;
        return ERROR_SUCCESS;
    });
}

}  // namespace zentrika::ksp
