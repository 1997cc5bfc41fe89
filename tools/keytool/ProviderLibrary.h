#pragma once

// A key storage provider library used the way an application's key storage router uses it:
// loaded with dlopen, its function table taken from GetKeyStorageInterface, providers and keys
// opened through the table. Handles are owned by small RAII objects and freed through the
// table. Every failing entry throws ProviderCallError with the entry's status.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"
#include "platform/cng/NCrypt.h"

namespace zentrika::keytool {

// UTF-8 to UTF-16 for names handed to the provider; a malformed sequence is an argument error.
std::u16string Utf8ToUtf16(std::string_view utf8);

class ProviderLibrary;
class ProviderKey;

// An opened provider (its handle is freed with the object). Keeps the library loaded.
class ProviderSession {
public:
    ~ProviderSession();
    ProviderSession(const ProviderSession&) = delete;
    ProviderSession& operator=(const ProviderSession&) = delete;

    // OpenKey: the provider asks the agent for the key's public part.
    ProviderKey OpenKey(std::string_view keyName) const;

    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& Table() const { return *table_; }
    NCRYPT_PROV_HANDLE Handle() const { return handle_; }

private:
    friend class ProviderLibrary;
    ProviderSession(std::shared_ptr<const ProviderLibrary> library, NCRYPT_PROV_HANDLE handle);

    std::shared_ptr<const ProviderLibrary> library_;
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_;
    NCRYPT_PROV_HANDLE handle_;
};

// An opened key (freed with the object).
class ProviderKey {
public:
    ~ProviderKey();
    ProviderKey(ProviderKey&& other) noexcept;
    ProviderKey& operator=(ProviderKey&&) = delete;
    ProviderKey(const ProviderKey&) = delete;
    ProviderKey& operator=(const ProviderKey&) = delete;

    // The "Length" property, in bits.
    std::uint32_t LengthInBits() const;
    // RSASSA-PKCS1-v1_5 over a precomputed digest of `algorithm`: the size query, then the
    // signature (one request to the agent).
    Bytes SignHash(ByteView hash, crypto::HashAlgorithm algorithm) const;
    // RSA decryption with PKCS#1 v1.5 or OAEP padding (one request to the agent). The result
    // is the plaintext: it lives in wiping memory.
    SecureBytes Decrypt(ByteView ciphertext, const crypto::EncryptionPadding& padding) const;
    // The "RSAPUBLICBLOB" export.
    Bytes ExportPublicBlob() const;
    // The exported blob as a public key.
    crypto::RsaPublicKey PublicKey() const;

    NCRYPT_KEY_HANDLE Handle() const { return handle_; }

private:
    friend class ProviderSession;
    ProviderKey(const ProviderSession& session, NCRYPT_KEY_HANDLE handle);

    const ProviderSession* session_;
    NCRYPT_KEY_HANDLE handle_;
};

class ProviderLibrary : public std::enable_shared_from_this<ProviderLibrary> {
public:
    // dlopen (RTLD_NOW | RTLD_LOCAL) and GetKeyStorageInterface for `providerName`. Throws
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
    const std::u16string& ProviderName() const { return providerName_; }

private:
    ProviderLibrary() = default;

    void* handle_ = nullptr;
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
    std::u16string providerName_;
};

// Turns a CNG RSA public key blob (BCRYPT_RSAKEY_BLOB, exponent, modulus) into a public key.
// Throws KeyToolError(ProviderCallFailed) when the blob is not one.
crypto::RsaPublicKey RsaPublicKeyFromBlob(ByteView blob);

}  // namespace zentrika::keytool
