#pragma once

// The typed client of a key storage provider's function table, used the way an application's
// key storage router uses a provider: loaded at run time (platform::SharedLibrary), its table
// taken from GetKeyStorageInterface, providers and keys opened through the table. Handles are owned by
// small RAII objects and freed through the table. The operations throw ProviderCallError with
// the entry's status when an entry fails; TryOpenKey and the table itself give statuses as
// they are. Shared by the key tool, the provider's tests and the benchmarks (library
// zentrika_provider_client).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"
#include "platform/SharedLibrary.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::keytool {

// UTF-8 to UTF-16 for names handed to the provider; a malformed sequence is an argument error.
std::u16string Utf8ToUtf16(std::string_view utf8);

class ProviderLibrary;
class ProviderKey;
struct OpenedKey;

// An opened provider (its handle is freed with the object). Keeps the library loaded.
class ProviderSession {
public:
    ~ProviderSession();
    ProviderSession(const ProviderSession&) = delete;
    ProviderSession& operator=(const ProviderSession&) = delete;

    // OpenKey: the provider asks the agent for the key's public part.
    ProviderKey OpenKey(std::string_view keyName) const;
    // The same without throwing: OpenKey's status, and the key when it succeeded.
    OpenedKey TryOpenKey(const char16_t* keyName, DWORD flags = 0) const;

    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& Table() const { return *table_; }
    NCRYPT_PROV_HANDLE Handle() const { return handle_; }

private:
    friend class ProviderLibrary;
    ProviderSession(std::shared_ptr<const ProviderLibrary> library, NCRYPT_PROV_HANDLE handle);

    std::shared_ptr<const ProviderLibrary> library_;
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_;
    NCRYPT_PROV_HANDLE handle_;
};

// An opened key (freed with the object). Must not outlive the provider handle it was opened
// under. Keeps the library loaded.
class ProviderKey {
public:
    ~ProviderKey();
    ProviderKey(ProviderKey&& other) noexcept;
    // Frees the key held, then takes the other's.
    ProviderKey& operator=(ProviderKey&& other) noexcept;
    ProviderKey(const ProviderKey&) = delete;
    ProviderKey& operator=(const ProviderKey&) = delete;

    // The "Length" property, in bits.
    std::uint32_t LengthInBits() const;
    // An RSA signature over a precomputed digest of `algorithm`, PKCS#1 v1.5 or PSS with the
    // padding's salt length: the size query, then the signature (one request to the agent).
    Bytes SignHash(ByteView hash, crypto::HashAlgorithm algorithm,
                   const crypto::SignaturePadding& padding = crypto::SignaturePadding::Pkcs1()) const;
    // RSA decryption with PKCS#1 v1.5 or OAEP padding (one request to the agent). The result
    // is the plaintext: it lives in wiping memory.
    SecureBytes Decrypt(ByteView ciphertext, const crypto::EncryptionPadding& padding) const;
    // The "RSAPUBLICBLOB" export.
    Bytes ExportPublicBlob() const;
    // The exported blob as a public key.
    crypto::RsaPublicKey PublicKey() const;

    NCRYPT_KEY_HANDLE Handle() const { return handle_; }
    // Frees the key now; FreeKey's status. The object holds no key afterwards.
    SECURITY_STATUS Release();

private:
    friend OpenedKey TryOpenKey(const ProviderLibrary& library, NCRYPT_PROV_HANDLE provider,
                                const char16_t* keyName, DWORD flags);
    ProviderKey(std::shared_ptr<const ProviderLibrary> library, NCRYPT_PROV_HANDLE provider,
                NCRYPT_KEY_HANDLE handle);
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& Table() const;

    std::shared_ptr<const ProviderLibrary> library_;
    NCRYPT_PROV_HANDLE provider_;
    NCRYPT_KEY_HANDLE handle_;
};

struct OpenedKey {
    SECURITY_STATUS status = NTE_INTERNAL_ERROR;
    std::optional<ProviderKey> key;  // present when the status is ERROR_SUCCESS
};

// OpenKey under any provider handle of `library` (a caller may hold handles of its own).
OpenedKey TryOpenKey(const ProviderLibrary& library, NCRYPT_PROV_HANDLE provider,
                     const char16_t* keyName, DWORD flags = 0);

class ProviderLibrary : public std::enable_shared_from_this<ProviderLibrary> {
public:
    // Loads the library (platform::SharedLibrary) and asks GetKeyStorageInterface for the table
    // of `providerName`. Throws
    // KeyToolError(ProviderUnavailable) when the library cannot be loaded, lacks the export, or
    // hands out no table of interface version 1.
    static std::shared_ptr<ProviderLibrary> Load(const std::filesystem::path& libraryPath,
                                                 std::string_view providerName);
    ~ProviderLibrary();
    ProviderLibrary(const ProviderLibrary&) = delete;
    ProviderLibrary& operator=(const ProviderLibrary&) = delete;

    // OpenProvider with the name the library was loaded for.
    std::unique_ptr<ProviderSession> OpenProvider() const;

    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& Table() const { return *table_; }
    // The library's export, for callers that ask it for the table themselves.
    GetKeyStorageInterfaceFn Export() const { return export_; }
    const std::u16string& ProviderName() const { return providerName_; }

private:
    ProviderLibrary() = default;

    std::unique_ptr<platform::SharedLibrary> library_;
    GetKeyStorageInterfaceFn export_ = nullptr;
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
    std::u16string providerName_;
};

// Turns an RSA public key blob into a public key, read as the agent's answers are
// (protocol::DecodeRsaPublicBlob). Throws KeyToolError(ProviderCallFailed) when the blob is not
// one.
crypto::RsaPublicKey RsaPublicKeyFromBlob(ByteView blob);

}  // namespace zentrika::keytool
