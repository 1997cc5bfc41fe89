/*
 * Loads a key storage provider library at run time and drives its function table through three
 * owners. Load takes the table from the GetKeyStorageInterface export and accepts only major
 * version 1. OpenProvider yields a ProviderSession that owns the provider handle, and a session
 * opens ProviderKey objects that own key handles and send signing, decryption and export through
 * the table. Each session and key holds a shared_ptr to the library, so the table stays loaded
 * while any of them lives. Every failing entry status is turned into a ProviderCallError by Check.
 */
#include "tools/keytool/ProviderLibrary.h"

#include <cstring>
#include <utility>

#include "platform/Error.h"
#include "platform/SharedLibrary.h"
#include "platform/TextCodec.h"
#include "protocol/Messages.h"
#include "tools/keytool/KeyToolError.h"

namespace zentrika::keytool {
namespace {

// Any status other than ERROR_SUCCESS throws, so a failed entry ends the tool with
// ProviderCallFailed and a message that names the entry.
void Check(const char* entry, SECURITY_STATUS status) {
    if (status != ERROR_SUCCESS) throw ProviderCallError(entry, status);
}

// A value outside the four listed cases leaves the switch and gets SHA-256.
const char16_t* HashAlgorithmId(crypto::HashAlgorithm algorithm) {
    switch (algorithm) {
        case crypto::HashAlgorithm::Sha1:
            return BCRYPT_SHA1_ALGORITHM;
        case crypto::HashAlgorithm::Sha256:
            return BCRYPT_SHA256_ALGORITHM;
        case crypto::HashAlgorithm::Sha384:
            return BCRYPT_SHA384_ALGORITHM;
        case crypto::HashAlgorithm::Sha512:
            return BCRYPT_SHA512_ALGORITHM;
    }
    return BCRYPT_SHA256_ALGORITHM;
}

// Table entries take DWORD lengths, so a size above 0xFFFFFFFF would be cut short by the cast; it
// is refused as an argument error instead.
DWORD CheckedSize(std::size_t size) {
    if (size > 0xFFFFFFFFu) throw Error::Argument("size", "input too large for the provider");
    return static_cast<DWORD>(size);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    // The check runs before conversion, so a malformed name is reported as an argument error for
    // "name".
    if (!platform::IsValidUtf8(utf8)) throw Error::Argument("name", "the name is not valid UTF-8");
    return platform::Utf8ToUtf16(utf8);
}

// ---- ProviderLibrary

std::shared_ptr<ProviderLibrary> ProviderLibrary::Load(const std::filesystem::path& libraryPath,
                                                       std::string_view providerName) {
    // Built straight into a shared_ptr because the constructor is private, and because
    // OpenProvider and TryOpenKey call shared_from_this, which needs a shared_ptr owner.
    std::shared_ptr<ProviderLibrary> library(new ProviderLibrary());
    library->providerName_ = Utf8ToUtf16(providerName);
    try {
        // A load Error is rethrown as ProviderUnavailable, with the path, so the tool exits with
        // code 4.
        library->library_ = platform::SharedLibrary::Load(libraryPath);
    } catch (const Error& e) {
        throw KeyToolError(ExitCode::ProviderUnavailable,
                           "cannot load provider library " + libraryPath.string() + ": " + e.what());
    }
    auto entry = reinterpret_cast<GetKeyStorageInterfaceFn>(
        library->library_->Symbol("GetKeyStorageInterface"));
    if (entry == nullptr)
        throw KeyToolError(ExitCode::ProviderUnavailable,
                           libraryPath.string() + " exports no GetKeyStorageInterface");
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    // The UTF-16 name chosen at load selects the table. A failure status and a success with no
    // table both count as unavailable.
    const NTSTATUS status = entry(library->providerName_.c_str(), &table, 0);
    if (status != STATUS_SUCCESS || table == nullptr)
        throw KeyToolError(ExitCode::ProviderUnavailable,
                           "GetKeyStorageInterface failed: " + DescribeStatus(status));
    // Only the major version is compared: a 1.3 table is accepted and a 2.0 table is refused.
    if (table->Version.MajorVersion != NCRYPT_KEY_STORAGE_INTERFACE_VERSION.MajorVersion)
        throw KeyToolError(ExitCode::ProviderUnavailable,
                           "the provider's function table has version " +
                               std::to_string(table->Version.MajorVersion) + "." +
                               std::to_string(table->Version.MinorVersion) + ", not 1.x");
    // Table and export are stored only after every check has passed.
    library->table_ = table;
    library->export_ = entry;
    return library;
}

ProviderLibrary::~ProviderLibrary() = default;

std::unique_ptr<ProviderSession> ProviderLibrary::OpenProvider() const {
    NCRYPT_PROV_HANDLE handle = 0;
    // On failure Check throws before any session exists, so FreeProvider never runs for a handle
    // that was not opened.
    Check("OpenProvider", table_->OpenProvider(&handle, providerName_.c_str(), 0));
    return std::unique_ptr<ProviderSession>(new ProviderSession(shared_from_this(), handle));
}

// ---- ProviderSession

ProviderSession::ProviderSession(std::shared_ptr<const ProviderLibrary> library,
                                 NCRYPT_PROV_HANDLE handle)
    : library_(std::move(library)), table_(&library_->Table()), handle_(handle) {}

ProviderSession::~ProviderSession() {
    // FreeProvider's status is dropped; a destructor has no way to report it.
    table_->FreeProvider(handle_);
}

ProviderKey ProviderSession::OpenKey(std::string_view keyName) const {
    const std::u16string name = Utf8ToUtf16(keyName);
    // The silent flag asks the provider to show no user interface.
    OpenedKey opened = TryOpenKey(name.c_str(), NCRYPT_SILENT_FLAG);
    Check("OpenKey", opened.status);
    // Check has passed, so TryOpenKey has filled the optional. Moving out leaves the optional's
    // key with handle 0, so its destructor frees nothing.
    return std::move(*opened.key);
}

OpenedKey ProviderSession::TryOpenKey(const char16_t* keyName, DWORD flags) const {
    return keytool::TryOpenKey(*library_, handle_, keyName, flags);
}

OpenedKey TryOpenKey(const ProviderLibrary& library, NCRYPT_PROV_HANDLE provider,
                     const char16_t* keyName, DWORD flags) {
    NCRYPT_KEY_HANDLE key = 0;
    OpenedKey opened;
    // The caller's flags pass through, with a legacy key spec of 0.
    opened.status = library.Table().OpenKey(provider, &key, keyName, 0, flags);
    if (opened.status == ERROR_SUCCESS) {
        // A key object exists only on success. On failure the optional stays empty and the status
        // holds the code.
        opened.key.emplace(ProviderKey(library.shared_from_this(), provider, key));
    }
    return opened;
}

// ---- ProviderKey

ProviderKey::ProviderKey(std::shared_ptr<const ProviderLibrary> library,
                         NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE handle)
    : library_(std::move(library)), provider_(provider), handle_(handle) {}

ProviderKey::ProviderKey(ProviderKey&& other) noexcept
    : library_(other.library_), provider_(other.provider_), handle_(other.handle_) {
    // Only the handle is zeroed. The source keeps its library and provider, but with handle 0 its
    // destructor skips FreeKey.
    other.handle_ = 0;
}

ProviderKey& ProviderKey::operator=(ProviderKey&& other) noexcept {
    if (this != &other) {
        // The held key is freed through its own library's table before library_ is replaced.
        if (handle_ != 0) Table().FreeKey(provider_, handle_);
        library_ = other.library_;
        provider_ = other.provider_;
        handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
}

ProviderKey::~ProviderKey() {
    // Handle 0 marks a key that was moved from or released.
    if (handle_ != 0) Table().FreeKey(provider_, handle_);
}

SECURITY_STATUS ProviderKey::Release() {
    // The handle is zeroed as it is passed in, so the destructor does not free it again.
    return Table().FreeKey(provider_, std::exchange(handle_, 0));
}

const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& ProviderKey::Table() const {
    return library_->Table();
}

std::uint32_t ProviderKey::LengthInBits() const {
    DWORD bits = 0;
    DWORD size = 0;
    Check("GetKeyProperty",
          Table().GetKeyProperty(provider_, handle_, NCRYPT_LENGTH_PROPERTY,
                                 reinterpret_cast<PBYTE>(&bits), sizeof bits, &size, 0));
    return bits;
}

Bytes ProviderKey::SignHash(ByteView hash, crypto::HashAlgorithm algorithm,
                            const crypto::SignaturePadding& padding) const {
    // Both padding structures are built; the scheme picks one, and any scheme other than Pss gets
    // PKCS#1 v1.5.
    BCRYPT_PKCS1_PADDING_INFO pkcs1{HashAlgorithmId(algorithm)};
    BCRYPT_PSS_PADDING_INFO pss{HashAlgorithmId(algorithm),
                                static_cast<ULONG>(padding.pssSaltLength)};
    const bool usePss = padding.scheme == crypto::SignaturePadding::Scheme::Pss;
    void* paddingInfo = usePss ? static_cast<void*>(&pss) : static_cast<void*>(&pkcs1);
    const DWORD flags = usePss ? NCRYPT_PAD_PSS_FLAG : NCRYPT_PAD_PKCS1_FLAG;
    // The entries take their input through a non-const pointer, so they are given a writable copy.
    Bytes input(hash.begin(), hash.end());
    const auto& table = Table();
    DWORD size = 0;
    // A null output with length 0 is a size query: the provider writes the signature size, for
    // example 256 for a 2048-bit key.
    Check("SignHash", table.SignHash(provider_, handle_, paddingInfo, input.data(),
                                     CheckedSize(input.size()), nullptr, 0, &size, flags));
    Bytes signature(size);
    Check("SignHash", table.SignHash(provider_, handle_, paddingInfo, input.data(),
                                     CheckedSize(input.size()), signature.data(),
                                     CheckedSize(signature.size()), &size, flags));
    // The second call reports the bytes it wrote, which may be fewer than were queried.
    signature.resize(size);
    return signature;
}

SecureBytes ProviderKey::Decrypt(ByteView ciphertext,
                                 const crypto::EncryptionPadding& padding) const {
    Bytes input(ciphertext.begin(), ciphertext.end());
    // OAEP is used without a label (null, length 0). oaepHash only matters when the scheme is
    // Oaep.
    BCRYPT_OAEP_PADDING_INFO oaep{HashAlgorithmId(padding.oaepHash), nullptr, 0};
    const bool useOaep = padding.scheme == crypto::EncryptionPadding::Scheme::Oaep;
    // PKCS#1 v1.5 decryption passes no padding information.
    void* paddingInfo = useOaep ? &oaep : nullptr;
    const DWORD flags = useOaep ? NCRYPT_PAD_OAEP_FLAG : NCRYPT_PAD_PKCS1_FLAG;
    // The plaintext is never longer than the ciphertext: one call, no size query (a size
    // query would make the agent decrypt twice).
    SecureBytes plaintext(input.size());
    DWORD size = 0;
    Check("Decrypt",
          Table().Decrypt(provider_, handle_, input.data(), CheckedSize(input.size()), paddingInfo,
                          plaintext.data(), CheckedSize(plaintext.size()), &size, flags));
    // For example, a 256-byte ciphertext holding a 32-byte secret leaves a 32-byte plaintext.
    plaintext.resize(size);
    return plaintext;
}

Bytes ProviderKey::ExportPublicBlob() const {
    const auto& table = Table();
    DWORD size = 0;
    // Uses the same size-query-then-fill pattern as SignHash, with the BCRYPT_RSAPUBLIC_BLOB type.
    Check("ExportKey", table.ExportKey(provider_, handle_, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr,
                                       nullptr, 0, &size, 0));
    Bytes blob(size);
    Check("ExportKey", table.ExportKey(provider_, handle_, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr,
                                       blob.data(), CheckedSize(blob.size()), &size, 0));
    blob.resize(size);
    return blob;
}

crypto::RsaPublicKey ProviderKey::PublicKey() const {
    return RsaPublicKeyFromBlob(ExportPublicBlob());
}

crypto::RsaPublicKey RsaPublicKeyFromBlob(ByteView blob) {
    const auto decoded = protocol::DecodeRsaPublicBlob(blob);
    // An empty result means the bytes are not an RSA public key blob. This counts as a provider
    // fault, exit code 5.
    if (!decoded) {
        throw KeyToolError(ExitCode::ProviderCallFailed,
                           "the exported public key is not an RSA public key blob");
    }
    try {
        // Errors from building the key are rethrown with the same exit code, so both kinds of bad
        // export look alike to scripts.
        return crypto::RsaPublicKey::FromComponents(decoded->modulus, decoded->exponent);
    } catch (const Error& e) {
        throw KeyToolError(ExitCode::ProviderCallFailed,
                           "the exported public key cannot be read: " + e.message());
    }
}

}  // namespace zentrika::keytool
