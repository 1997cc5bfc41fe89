#include "ksp/Key.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "ksp/PipeClient.h"
#include "ksp/Provider.h"
#include "protocol/Messages.h"

namespace zentrika::ksp {
namespace {

constexpr DWORD kDefaultKeyLength = 1024;
constexpr DWORD kUserKey = 0;
constexpr DWORD kSecurityInformationBits = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION;

std::mutex g_algorithmMutex;
RsaAlgorithm* g_rsaAlgorithm = nullptr;

// The RSA algorithm shared by every key, opened by the first caller.
Result SharedRsaAlgorithm(const RsaAlgorithm** algorithm) noexcept {
    std::lock_guard lock(g_algorithmMutex);
    if (g_rsaAlgorithm == nullptr) {
        g_rsaAlgorithm = new (std::nothrow) RsaAlgorithm();
        if (g_rsaAlgorithm == nullptr) return NTE_NO_MEMORY;
    }
    *algorithm = g_rsaAlgorithm;
    return ERROR_SUCCESS;
}

// The key name as it travels: UTF-16LE, no terminator.
Bytes NameOnTheWire(const char16_t* name) {
    return protocol::EncodeKeyName(std::u16string_view(name));
}

bool IsPrivateBlobType(std::u16string_view type) {
    return type == BCRYPT_PRIVATE_KEY_BLOB || type == BCRYPT_RSAPRIVATE_BLOB ||
           type == BCRYPT_RSAFULLPRIVATE_BLOB || type == NCRYPT_PKCS7_ENVELOPE_BLOB ||
           type == NCRYPT_PKCS8_PRIVATE_KEY_BLOB;
}

// Frees a key that is not handed out.
struct Unopened {
    void operator()(Key* key) const noexcept {
        UnregisterHandle(key);
        Key::Destroy(key);
    }
};

}  // namespace

struct Key::PropertyEntry {
    const char16_t* name;
    Result (*read)(const Key& key, const Output& out);
};

const Key::PropertyEntry Key::kProperties[] = {
    {NCRYPT_ALGORITHM_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteText(NCRYPT_RSA_ALGORITHM); }},
    {NCRYPT_ALGORITHM_GROUP_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteText(NCRYPT_RSA_ALGORITHM_GROUP); }},
    {NCRYPT_BLOCK_LENGTH_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.ByteLength()); }},
    {NCRYPT_EXPORT_POLICY_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.exportPolicy_); }},
    {NCRYPT_KEY_USAGE_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.keyUsage_); }},
    {NCRYPT_KEY_TYPE_PROPERTY,
     [](const Key&, const Output& out) { return out.WriteDword(kUserKey); }},
    {NCRYPT_LENGTH_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteDword(key.lengthInBits_); }},
    {NCRYPT_LENGTHS_PROPERTY,
     [](const Key& key, const Output& out) {
         const BCRYPT_KEY_LENGTHS_STRUCT lengths = key.algorithm_->KeyLengths();
         const NCRYPT_SUPPORTED_LENGTHS value{lengths.dwMinLength, lengths.dwMaxLength,
                                              lengths.dwIncrement, kDefaultKeyLength};
         return out.Write(&value, sizeof value);
     }},
    {NCRYPT_NAME_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteText(key.name_); }},
    {NCRYPT_UNIQUE_NAME_PROPERTY,
     [](const Key& key, const Output& out) { return out.WriteText(key.name_); }},
};

Result Key::Open(LPCWSTR name, NCRYPT_KEY_HANDLE* handle) {
    const std::optional<std::size_t> chars = BoundedLength(name, kMaxNameChars);
    if (!chars) return NTE_INVALID_PARAMETER;
    const std::size_t nameBytes = (*chars + 1) * sizeof(char16_t);
    auto* block = static_cast<Key*>(std::calloc(1, sizeof(Key)));
    if (block == nullptr) return NTE_NO_MEMORY;
    block->size_ = sizeof(Key);
    block->magic_ = kMagic;
    block->keyUsage_ = NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG;
    block->name_ = static_cast<char16_t*>(std::malloc(nameBytes));
    if (block->name_ != nullptr) std::memcpy(block->name_, name, nameBytes);
    if (block->name_ == nullptr || !RegisterHandle(block, HandleKind::Key)) {
        Destroy(block);
        return NTE_NO_MEMORY;
    }
    std::unique_ptr<Key, Unopened> key(block);
    if (const Result shared = SharedRsaAlgorithm(&key->algorithm_); !shared.ok()) return shared;

    const RoundTrip trip =
        PipeRoundTrip(protocol::MessageType::PublicKeyRequest, NameOnTheWire(key->name_));
    if (!trip.result.ok()) return NTE_BAD_KEYSET;
    if (!trip.payload || trip.payload->size() < protocol::kRsaPublicBlobHeaderLength) {
        return NTE_BAD_KEY;
    }
    std::unique_ptr<RsaPublicKeyObject> publicKey;
    if (const Result imported = key->algorithm_->ImportPublicBlob(*trip.payload, &publicKey);
        !imported.ok()) {
        return imported;
    }
    key->lengthInBits_ = publicKey->BitLength();
    key->publicKey_ = publicKey.release();
    key->publicKeyPresent_ = true;
    *handle = reinterpret_cast<NCRYPT_KEY_HANDLE>(key.release());
    return ERROR_SUCCESS;
}

KeyLease Key::Acquire(NCRYPT_KEY_HANDLE handle) noexcept {
    KeyLease lease(HandleLease(handle, HandleKind::Key));
    if (lease && (lease->size_ < sizeof(Key) || lease->magic_ != kMagic)) return {};
    return lease;
}

void Key::Destroy(Key* key) noexcept {
    if (key->name_ != nullptr) {
        Wipe(key->name_, (std::char_traits<char16_t>::length(key->name_) + 1) * sizeof(char16_t));
        std::free(key->name_);
    }
    delete key->publicKey_;
    Wipe(key, sizeof(Key));
    std::free(key);
}

DWORD Key::AllowedPropertyFlags(std::u16string_view property) {
    return property == NCRYPT_SECURITY_DESCR_PROPERTY
               ? NCRYPT_SILENT_FLAG | kSecurityInformationBits
               : NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG;
}

Result Key::GetProperty(std::u16string_view property, const Output& out) const {
    for (const PropertyEntry& entry : kProperties) {
        if (property == entry.name) return entry.read(*this, out);
    }
    return NTE_NOT_SUPPORTED;
}

Result Key::Export(std::u16string_view blobType, const Output& out) const {
    if (blobType == BCRYPT_PUBLIC_KEY_BLOB || blobType == BCRYPT_RSAPUBLIC_BLOB) {
        if (!publicKeyPresent_) return NTE_BAD_KEY_STATE;
        return publicKey_->Export(out);
    }
    if (IsPrivateBlobType(blobType)) return NTE_NOT_SUPPORTED;
    return NTE_INVALID_PARAMETER;
}

Result Key::Encrypt(ByteView input, const void* paddingInfo, const Output& out, DWORD flags) const {
    return publicKey_->Encrypt(input, paddingInfo, out, flags);
}

Result Key::VerifySignature(const void* paddingInfo, ByteView hash, const std::uint8_t* signature,
                            DWORD signatureSize, DWORD flags) const {
    return publicKey_->VerifySignature(paddingInfo, hash, signature, signatureSize, flags);
}

Result Key::SignatureSize(DWORD* size) const {
    if (!publicKeyPresent_) return NTE_BAD_KEY_STATE;
    *size = publicKey_->ByteLength();
    return ERROR_SUCCESS;
}

Result Key::AskAgent(bool sign, ByteView data, DWORD flags, SecureBytes* answer) const {
    const Bytes name = NameOnTheWire(name_);
    const SecureBytes request = sign ? protocol::EncodeSignHashRequest(data, name, flags)
                                     : protocol::EncodeDecryptRequest(data, name, flags);
    RoundTrip trip = PipeRoundTrip(
        sign ? protocol::MessageType::SignHashRequest : protocol::MessageType::DecryptRequest,
        request);
    if (!trip.result.ok()) return trip.result;
    // A broken exchange and an empty answer alike: the agent did not do the operation.
    if (!trip.payload || trip.payload->empty()) return NTE_INTERNAL_ERROR;
    *answer = std::move(*trip.payload);
    return ERROR_SUCCESS;
}

Result Key::SignHash(ByteView hash, DWORD flags, PBYTE signature, DWORD signatureSize,
                     DWORD* resultSize) const {
    SecureBytes answer;
    if (const Result asked = AskAgent(true, hash, flags, &answer); !asked.ok()) return asked;
    if (answer.size() > signatureSize) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(signature, answer.data(), answer.size());
    *resultSize = static_cast<DWORD>(answer.size());
    return ERROR_SUCCESS;
}

Result Key::Decrypt(ByteView input, DWORD flags, const Output& out) const {
    if (input.size() != ByteLength()) return NTE_INVALID_PARAMETER;
    SecureBytes answer;
    if (const Result asked = AskAgent(false, input, flags, &answer); !asked.ok()) return asked;
    // Without an output buffer the agent has decrypted all the same: only the size goes back.
    return out.Write(answer.data(), static_cast<DWORD>(answer.size()));
}

void ReleaseSharedState() noexcept {
    {
        std::lock_guard lock(g_algorithmMutex);
        delete g_rsaAlgorithm;
        g_rsaAlgorithm = nullptr;
    }
    ReleaseHandleRegistry();
}

void DestroyHandleBlock(std::uintptr_t handle, HandleKind kind) noexcept {
    if (kind == HandleKind::Key) {
        Key::Destroy(reinterpret_cast<Key*>(handle));
    } else {
        Provider::Destroy(reinterpret_cast<Provider*>(handle));
    }
}

}  // namespace zentrika::ksp
