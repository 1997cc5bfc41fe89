#pragma once

// A client of the key-operation pipe written for tests: it speaks the wire format field by
// field with its own key derivation and sealing, so that it can also send what a correct
// provider never would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"

namespace zentrika::test {

using namespace std::chrono_literals;

struct Hello {
    std::uint32_t version = 0;
    std::uint32_t nonceLength = 0;
    Bytes nonce;
};

struct ClientKeys {
    Bytes macKey;
    Bytes encryptionKey;
};

struct SealedParts {
    Bytes iv;
    Bytes ciphertext;
    Bytes mac;
};

struct Response {
    std::uint32_t status = 0;
    Bytes payload;
};

// The bootstrap secret as the provider reads it: the unprotected file, or its raw bytes.
Bytes ReadBootstrapSecret();

ClientKeys DeriveClientKeys(ByteView secret, ByteView serverNonce, ByteView clientNonce);
Bytes ProofFor(const ClientKeys& keys, ByteView serverNonce);
SealedParts Seal(const ClientKeys& keys, ByteView plaintext);
// IV length, IV, ciphertext length, ciphertext, MAC length, MAC.
Bytes SealedWire(const SealedParts& parts);

// Request plaintext: type, payload length (given or the real one), payload.
Bytes RequestPlaintext(std::uint32_t type, ByteView payload,
                       std::optional<std::uint32_t> declaredLength = std::nullopt);

Bytes Utf16Le(std::u16string_view text);
Bytes U32(std::uint32_t value);
Bytes Concat(std::initializer_list<ByteView> parts);
Bytes SignPayload(ByteView hash, std::u16string_view name, std::optional<std::uint32_t> flags);
Bytes DecryptPayload(ByteView data, std::u16string_view name, std::uint32_t flags);

class TestPipeClient {
public:
    // Connects, retrying while the server is not listening yet. Throws after `wait`.
    static TestPipeClient Connect(const std::string& pipeName, std::chrono::milliseconds wait = 5s);
    // One attempt, as the provider makes it.
    static std::optional<TestPipeClient> TryConnect(const std::string& pipeName);

    Hello ReadHello();
    // Writes bytes; a server that already closed is not an error here.
    void Write(ByteView data);
    // Reads and opens a sealed response; throws std::runtime_error on any failure.
    Response ReadResponse(const ClientKeys& keys);
    // True when the server closed the connection without sending another byte.
    bool ClosedWithoutData(std::chrono::milliseconds wait = 5s);
    void Close() { connection_.Close(); }

    // The provider's whole exchange: hello, nonce, proof and sealed request, then the response.
    Response Exchange(std::uint32_t type, ByteView payload, std::size_t clientNonceLength = 32);

    platform::PipeConnection& Connection() { return connection_; }

private:
    explicit TestPipeClient(platform::PipeConnection connection)
        : connection_(std::move(connection)) {}
    void ReadExact(std::span<std::uint8_t> out);
    std::uint32_t ReadU32();

    platform::PipeConnection connection_;
};

}  // namespace zentrika::test
