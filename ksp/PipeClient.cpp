#include "ksp/PipeClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Endian.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::ksp {
namespace {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kMaxServerNonce = 32;
constexpr std::size_t kClientNonceSize = 32;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::uint32_t kMaxCiphertext = 1048576;
constexpr std::uint32_t kMaxMac = 128;
constexpr std::uint32_t kStatusSuccess = 0;
// Paths built from LOCALAPPDATA must fit the classic 260-character path buffer.
constexpr std::size_t kMaxPathChars = 259;
constexpr char kSecretDescription[] = "ZentrikaPipe";

struct SessionKeys {
    SecureBytes macKey;
    SecureBytes encryptionKey;
};

enum class Exchange { Broken, AgentError, Answered };

bool ReadU32(platform::PipeConnection& connection, std::uint32_t* value) {
    std::array<std::uint8_t, 4> field{};
    if (!PipeRead(connection, field)) return false;
    *value = LoadU32LE(field.data());
    return true;
}

bool WriteU32(platform::PipeConnection& connection, std::uint32_t value) {
    std::array<std::uint8_t, 4> field{};
    StoreU32LE(field.data(), value);
    return PipeWrite(connection, field);
}

// Where the secret lives. LOCALAPPDATA, when given, must be usable as the agent would use it.
struct SecretLocation {
    std::filesystem::path folder;
    std::filesystem::path file;
};

std::optional<SecretLocation> LocateSecret() {
    const char* local = std::getenv("LOCALAPPDATA");
    const bool fromEnvironment = local != nullptr && *local != '\0';
    if (fromEnvironment && std::strlen(local) > kMaxPathChars) return std::nullopt;
    SecretLocation location;
    location.folder = platform::ZentrikaDataFolder();
    location.file = location.folder / "pipe.secret";
    if (fromEnvironment && (location.folder.native().size() > kMaxPathChars ||
                            location.file.native().size() > kMaxPathChars)) {
        return std::nullopt;
    }
    return location;
}

enum class ReadOutcome { Read, Missing, Failed };

// Reads the whole file. Missing covers a file that cannot be opened or is empty: both make the
// caller create a new secret.
ReadOutcome ReadSecretFile(const std::filesystem::path& path, SecureBytes* content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadOutcome::Missing;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadOutcome::Failed;
    }
    if (st.st_size == 0) {
        ::close(fd);
        return ReadOutcome::Missing;
    }
    content->assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < content->size()) {
        const ssize_t n = ::read(fd, content->data() + done, content->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == content->size() ? ReadOutcome::Read : ReadOutcome::Failed;
}

SECURITY_STATUS DeriveSessionKeys(const SecureBytes& secret, const SecureBytes& serverNonce,
                                  const SecureBytes& clientNonce, SessionKeys* keys) {
    SecureBytes message;
    try {
        message.reserve(serverNonce.size() + clientNonce.size() + 1);
        message.insert(message.end(), serverNonce.begin(), serverNonce.end());
        message.insert(message.end(), clientNonce.begin(), clientNonce.end());
        message.push_back(0x01);
        keys->macKey.assign(kDigestSize, 0);
        keys->encryptionKey.assign(kDigestSize, 0);
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    }
    SECURITY_STATUS status = ComputeHmacSha256(secret.data(), secret.size(), message.data(),
                                               message.size(), keys->macKey.data());
    if (status != ERROR_SUCCESS) return status;
    message.back() = 0x02;
    return ComputeHmacSha256(secret.data(), secret.size(), message.data(), message.size(),
                             keys->encryptionKey.data());
}

SecureBytes Hmac(const SecureBytes& key, ByteView data) {
    SecureBytes out(kDigestSize);
    if (ComputeHmacSha256(key.data(), key.size(), data.data(), data.size(), out.data()) !=
        ERROR_SUCCESS) {
        throw std::runtime_error("HMAC failed");
    }
    return out;
}

// Everything from the proof on. Any failure here is a broken exchange; exceptions are caught
// by the caller and count as one too.
Exchange ExchangeSealed(platform::PipeConnection& connection, const SessionKeys& keys,
                        const SecureBytes& serverNonce, std::uint32_t messageType, ByteView payload,
                        std::optional<SecureBytes>* result) {
    const SecureBytes proof = Hmac(keys.macKey, serverNonce);
    if (!WriteU32(connection, static_cast<std::uint32_t>(proof.size())) ||
        !PipeWrite(connection, proof)) {
        return Exchange::Broken;
    }

    if (payload.size() > kMaxCiphertext) return Exchange::Broken;
    SecureBytes plaintext;
    plaintext.reserve(8 + payload.size());
    AppendU32LE(plaintext, messageType);
    AppendU32LE(plaintext, static_cast<std::uint32_t>(payload.size()));
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());

    const SecureBytes iv = crypto::RandomBytes(kIvSize);
    Bytes encrypted = crypto::AesCbcEncrypt(keys.encryptionKey, iv, plaintext);
    const SecureBytes ciphertext = ToSecure(encrypted);
    WipeContainer(encrypted);
    const SecureBytes mac = Hmac(keys.macKey, ciphertext);

    if (!WriteU32(connection, static_cast<std::uint32_t>(iv.size())) ||
        !PipeWrite(connection, iv) ||
        !WriteU32(connection, static_cast<std::uint32_t>(ciphertext.size())) ||
        !PipeWrite(connection, ciphertext) ||
        !WriteU32(connection, static_cast<std::uint32_t>(mac.size())) ||
        !PipeWrite(connection, mac)) {
        return Exchange::Broken;
    }

    std::uint32_t ivLength = 0;
    if (!ReadU32(connection, &ivLength) || ivLength < 1 || ivLength > kIvSize) {
        return Exchange::Broken;
    }
    SecureBytes responseIv(ivLength);
    if (!PipeRead(connection, responseIv)) return Exchange::Broken;
    std::uint32_t cipherLength = 0;
    if (!ReadU32(connection, &cipherLength) || cipherLength < 1 || cipherLength > kMaxCiphertext) {
        return Exchange::Broken;
    }
    SecureBytes responseCipher(cipherLength);
    if (!PipeRead(connection, responseCipher)) return Exchange::Broken;
    std::uint32_t macLength = 0;
    if (!ReadU32(connection, &macLength) || macLength < 1 || macLength > kMaxMac) {
        return Exchange::Broken;
    }
    SecureBytes responseMac(macLength);
    if (!PipeRead(connection, responseMac)) return Exchange::Broken;

    const SecureBytes expectedMac = Hmac(keys.macKey, responseCipher);
    if (responseMac.size() != kDigestSize ||
        !crypto::ConstantTimeEquals(responseMac, expectedMac)) {
        return Exchange::Broken;
    }
    // An IV of other than 16 bytes is refused by the cipher: a broken exchange.
    const SecureBytes response =
        crypto::AesCbcDecrypt(keys.encryptionKey, responseIv, responseCipher);
    if (response.size() < 8) return Exchange::Broken;
    const std::uint32_t status = LoadU32LE(response.data());
    const std::uint32_t length = LoadU32LE(response.data() + 4);
    if (response.size() - 8 < length) return Exchange::Broken;
    if (status != kStatusSuccess) return Exchange::AgentError;
    if (result != nullptr) {
        result->emplace(response.begin() + 8, response.begin() + 8 + length);
    }
    return Exchange::Answered;
}

SECURITY_STATUS RoundTrip(std::uint32_t messageType, ByteView payload,
                          std::optional<SecureBytes>* result) {
    // No wait and no retry: a busy or absent agent fails the call at once.
    std::optional<platform::PipeConnection> connection = platform::ConnectPipe(platform::kPipeName);
    if (!connection) return NTE_INTERNAL_ERROR;
    // The agent must run as this user; anyone else listening on the name gets nothing.
    const std::optional<uid_t> peer = connection->PeerUid();
    if (!peer || *peer != ::getuid()) return NTE_INTERNAL_ERROR;

    std::uint32_t version = 0;
    if (!ReadU32(*connection, &version) || version != kProtocolVersion) return NTE_INTERNAL_ERROR;
    std::uint32_t nonceLength = 0;
    if (!ReadU32(*connection, &nonceLength) || nonceLength < 1 || nonceLength > kMaxServerNonce) {
        return NTE_INTERNAL_ERROR;
    }
    SecureBytes serverNonce(nonceLength);
    if (!PipeRead(*connection, serverNonce)) return NTE_INTERNAL_ERROR;

    SecureBytes clientNonce(kClientNonceSize);
    try {
        crypto::RandomFill(clientNonce);
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
    if (!WriteU32(*connection, kClientNonceSize) || !PipeWrite(*connection, clientNonce)) {
        return NTE_INTERNAL_ERROR;
    }

    SessionKeys keys;
    {
        SecureBytes secret;
        const SECURITY_STATUS loaded = LoadPipeSecret(&secret);
        if (loaded != ERROR_SUCCESS) return loaded;
        const SECURITY_STATUS derived = DeriveSessionKeys(secret, serverNonce, clientNonce, &keys);
        if (derived != ERROR_SUCCESS) return derived;
    }

    try {
        switch (ExchangeSealed(*connection, keys, serverNonce, messageType, payload, result)) {
            case Exchange::Answered:
                return ERROR_SUCCESS;
            case Exchange::AgentError:
                return NTE_INTERNAL_ERROR;
            case Exchange::Broken:
                break;
        }
    } catch (...) {
    }
    if (result != nullptr) result->reset();
    return ERROR_SUCCESS;
}

}  // namespace

bool PipeRead(platform::PipeConnection& connection, std::span<std::uint8_t> buffer) {
    return connection.ReadExact(buffer, kPipeTimeout) == platform::IoStatus::Ok;
}

bool PipeWrite(platform::PipeConnection& connection, ByteView buffer) {
    return connection.WriteAll(buffer, kPipeTimeout) == platform::IoStatus::Ok;
}

SECURITY_STATUS ComputeHmacSha256(const std::uint8_t* key, std::size_t keyLength,
                                  const std::uint8_t* data, std::size_t dataLength,
                                  std::uint8_t* out) {
    if (key == nullptr || keyLength == 0 || out == nullptr ||
        (data == nullptr && dataLength != 0)) {
        return NTE_INVALID_PARAMETER;
    }
    try {
        SecureBytes mac = crypto::HmacSha256(ByteView(key, keyLength), ByteView(data, dataLength));
        if (mac.size() != kDigestSize) return NTE_INVALID_PARAMETER;
        std::memcpy(out, mac.data(), kDigestSize);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

SECURITY_STATUS LoadPipeSecret(SecureBytes* secret) {
    if (secret == nullptr) return NTE_INVALID_PARAMETER;
    try {
        const std::optional<SecretLocation> location = LocateSecret();
        if (!location) return NTE_INTERNAL_ERROR;
        if (::mkdir(location->folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return NTE_INTERNAL_ERROR;
        }

        SecureBytes content;
        switch (ReadSecretFile(location->file, &content)) {
            case ReadOutcome::Failed:
                return NTE_INTERNAL_ERROR;
            case ReadOutcome::Read: {
                SecureBytes value;
                try {
                    value = platform::UnprotectData(content);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (...) {
                    // A file that is not a protection blob of this user is taken as it is.
                    value = content;
                }
                if (value.size() != kSecretSize) return NTE_INTERNAL_ERROR;
                *secret = std::move(value);
                return ERROR_SUCCESS;
            }
            case ReadOutcome::Missing:
                break;
        }

        SecureBytes fresh = crypto::RandomBytes(kSecretSize);
        Bytes blob;
        try {
            blob = platform::ProtectData(fresh, {}, kSecretDescription);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return NTE_INTERNAL_ERROR;
        }
        try {
            // Replaces any file in one step, so the agent never reads half a blob.
            platform::WriteFileAtomic(location->file, blob, 0600);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return NTE_INTERNAL_ERROR;
        }
        *secret = std::move(fresh);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

SECURITY_STATUS PipeRoundTrip(std::uint32_t messageType, ByteView payload,
                              std::optional<SecureBytes>* result) {
    if (result != nullptr) result->reset();
    try {
        return RoundTrip(messageType, payload, result);
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

}  // namespace zentrika::ksp
