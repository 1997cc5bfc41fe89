/*
 * Acts as a test agent on the real pipe that writes the server half of the handshake by hand. The
 * constructor creates the first listening instance and starts a thread. That thread waits for a
 * client, puts a fresh instance in place under the mutex, then hands the connection to the serve
 * function. The destructor sets the stop flag and cancels the current instance. The free functions
 * build the wire from little-endian u32 length fields. AcceptRequest derives the keys from the
 * secret file and both nonces and opens the sealed request. WriteAnswer seals an answer whose
 * lengths, MAC or ciphertext can be damaged on purpose.
 */
#include "tests/support/agent/RawPipeAgent.h"

#include <chrono>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/Paths.h"
#include "protocol/BootstrapSecret.h"

namespace zentrika::test {
namespace {

// Every read and write on a connection here gives up after 10 seconds.
constexpr std::chrono::milliseconds kTimeout{10000};

void Write(platform::PipeConnection& connection, ByteView bytes) {
    connection.WriteAll(bytes, kTimeout);
}

void WriteU32(platform::PipeConnection& connection, std::uint32_t value) {
    std::uint8_t field[4];
    StoreU32LE(field, value);
    Write(connection, field);
}

std::optional<std::uint32_t> ReadU32(platform::PipeConnection& connection) {
    std::uint8_t field[4];
    if (connection.ReadExact(field, kTimeout) != platform::IoStatus::Ok) return std::nullopt;
    return LoadU32LE(field);
}

// Reads a length-prefixed field. A zero length, or one above `max`, yields none before any body
// byte is read, so the buffer never grows past `max`.
std::optional<SecureBytes> ReadField(platform::PipeConnection& connection, std::uint32_t max) {
    const auto length = ReadU32(connection);
    if (!length || *length == 0 || *length > max) return std::nullopt;
    SecureBytes bytes(*length);
    if (connection.ReadExact(bytes, kTimeout) != platform::IoStatus::Ok) return std::nullopt;
    return bytes;
}

}  // namespace

RawPipeAgent::RawPipeAgent(ServeFunction serve)
    : serve_(std::move(serve)), endpoint_(platform::kPipeName) {
    // The first instance exists before the constructor returns: no client finds a gap.
    current_ = endpoint_.CreateInstance();
    thread_ = std::thread([this] { Loop(); });
}

RawPipeAgent::~RawPipeAgent() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Both happen under the lock the loop takes before creating an instance, so the loop
        // cannot put a new instance in place after the cancel. It also sees stopping_ at its next
        // check.
        if (current_) current_->Cancel();
    }
    thread_.join();
}

void RawPipeAgent::Loop() {
    for (;;) {
        std::shared_ptr<platform::PipeInstance> instance;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            instance = current_;
        }
        // A failed wait ends the loop for good, and later clients find no listener.
        if (!instance->WaitForClient()) return;
        {
            // The next instance listens before this client is answered, so that a caller
            // that goes on at once finds it.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            current_ = endpoint_.CreateInstance();
        }
        // An exception from serve_ is dropped so the next client is still served. Clients are
        // served one at a time on this thread.
        try {
            serve_(instance->Connection());
        } catch (...) {
        }
    }
}

void WriteGreeting(platform::PipeConnection& connection, std::uint32_t version,
                   std::uint32_t nonceLength) {
    WriteU32(connection, version);
    WriteU32(connection, nonceLength);
    Write(connection, crypto::RandomBytes(nonceLength));
}

std::optional<AcceptedRequest> AcceptRequest(platform::PipeConnection& connection,
                                             std::uint32_t serverNonceLength) {
    const SecureBytes serverNonce = crypto::RandomBytes(serverNonceLength);
    // This is the same greeting as WriteGreeting with version 1, but the server nonce is kept for
    // the key derivation.
    WriteU32(connection, 1);
    WriteU32(connection, serverNonceLength);
    Write(connection, serverNonce);

    const auto clientNonce = ReadField(connection, 64);
    if (!clientNonce) return std::nullopt;
    // The client may create the secret file after sending its nonce: read it once the proof
    // has arrived.
    const auto proof = ReadField(connection, 128);
    if (!proof) return std::nullopt;
    const SecureBytes secret =
        protocol::LoadOrCreateBootstrapSecret(platform::ZentrikaDataFolder(),
                                              protocol::UnusableSecret::Replace)
            .value;
    // The MAC key is the HMAC, under the secret, of server nonce, client nonce and 0x01. The
    // encryption key uses the same message ending in 0x02. With a 32-byte server nonce and a
    // 32-byte client nonce, the message is 65 bytes.
    SecureBytes message(serverNonce.begin(), serverNonce.end());
    message.insert(message.end(), clientNonce->begin(), clientNonce->end());
    message.push_back(0x01);
    AcceptedRequest accepted;
    accepted.keys.macKey = crypto::HmacSha256(secret, message);
    message.back() = 0x02;
    accepted.keys.encryptionKey = crypto::HmacSha256(secret, message);

    // The proof must be the HMAC of the server nonce under the derived MAC key.
    if (!crypto::ConstantTimeEquals(*proof,
                                    crypto::HmacSha256(accepted.keys.macKey, serverNonce))) {
        return std::nullopt;
    }
    const auto iv = ReadField(connection, 16);
    // Each field is read only when the one before arrived. So a present mac implies iv and
    // ciphertext are present, and the first failure stops the reads.
    const auto ciphertext = iv ? ReadField(connection, 1048576) : std::nullopt;
    const auto mac = ciphertext ? ReadField(connection, 128) : std::nullopt;
    // ReadField accepts an IV shorter than 16 bytes, so its exact size is checked here.
    if (!mac || iv->size() != 16 ||
        !crypto::ConstantTimeEquals(*mac, crypto::HmacSha256(accepted.keys.macKey, *ciphertext))) {
        return std::nullopt;
    }
    accepted.plaintext = crypto::AesCbcDecrypt(accepted.keys.encryptionKey, *iv, *ciphertext);
    return accepted;
}

void WriteAnswer(platform::PipeConnection& connection, const ConnectionKeys& keys,
                 const AnswerShape& shape) {
    SecureBytes plaintext;
    // A set plaintext replaces the whole status, length and payload framing.
    if (shape.plaintext) {
        plaintext.assign(shape.plaintext->begin(), shape.plaintext->end());
    } else {
        AppendU32LE(plaintext, shape.status);
        // A set length field lets the declared payload length differ from the bytes that follow.
        AppendU32LE(plaintext, shape.payloadLengthField.value_or(
                                   static_cast<std::uint32_t>(shape.payload.size())));
        plaintext.insert(plaintext.end(), shape.payload.begin(), shape.payload.end());
    }
    const SecureBytes iv = crypto::RandomBytes(16);
    Bytes ciphertext = crypto::AesCbcEncrypt(keys.encryptionKey, iv, plaintext);
    SecureBytes mac = crypto::HmacSha256(keys.macKey, ciphertext);
    // The bit is flipped after the MAC was computed, so the MAC no longer matches the ciphertext.
    if (shape.flipCiphertextBit) ciphertext[ciphertext.size() / 2] ^= 0x04;
    mac.resize(shape.macLength, 0);

    Bytes answer;
    AppendU32LE(answer, shape.ivLength);
    // The declared IV length is written as given, but at most 16 real bytes follow. Iv(8) writes 8
    // and then 8 bytes; Iv(20) writes 20 and then only 16 bytes.
    answer.insert(answer.end(), iv.begin(), iv.begin() + std::min<std::size_t>(shape.ivLength, 16));
    AppendU32LE(answer, static_cast<std::uint32_t>(ciphertext.size()));
    answer.insert(answer.end(), ciphertext.begin(), ciphertext.end());
    AppendU32LE(answer, static_cast<std::uint32_t>(mac.size()));
    answer.insert(answer.end(), mac.begin(), mac.end());
    Write(connection, answer);
}

void WaitForClientToLeave(platform::PipeConnection& connection) {
    std::uint8_t byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads in 100 ms slices for up to 20 seconds. Data and timeouts keep it waiting, and any
        // other status means the client left.
        const auto status = connection.ReadExact({&byte, 1}, std::chrono::milliseconds(100));
        if (status != platform::IoStatus::Ok && status != platform::IoStatus::TimedOut) return;
    }
}

}  // namespace zentrika::test
