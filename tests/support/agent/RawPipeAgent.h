#pragma once

// An agent on the real pipe that writes the wire itself, for what the real server never does:
// greetings with a wrong version or nonce length, answers with damaged lengths, MACs or
// ciphertext, and silence. It speaks the server half of the protocol with its own code (the
// platform's primitives and the same secret file), not with the codec it tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"

namespace zentrika::test {

// How the raw pipe agent shapes its answer; each setter returns a changed copy.
struct AnswerShape {
    std::uint32_t status = 0;
    Bytes payload;
    std::optional<std::uint32_t> payloadLengthField;  // instead of the payload's length
    std::optional<Bytes> plaintext;                   // instead of status + length + payload
    std::uint32_t ivLength = 16;
    std::uint32_t macLength = 32;  // shorter: truncated; longer: padded with zeros
    bool flipCiphertextBit = false;

    static AnswerShape Payload(Bytes bytes) {
        AnswerShape shape;
        shape.payload = std::move(bytes);
        return shape;
    }
    static AnswerShape Plaintext(Bytes bytes) {
        AnswerShape shape;
        shape.plaintext = std::move(bytes);
        return shape;
    }
    AnswerShape Status(std::uint32_t value) const { return Changed(&AnswerShape::status, value); }
    AnswerShape LengthField(std::uint32_t value) const {
        AnswerShape copy = *this;
        copy.payloadLengthField = value;
        return copy;
    }
    AnswerShape Iv(std::uint32_t value) const { return Changed(&AnswerShape::ivLength, value); }
    AnswerShape Mac(std::uint32_t value) const { return Changed(&AnswerShape::macLength, value); }
    AnswerShape FlipBit() const { return Changed(&AnswerShape::flipCiphertextBit, true); }

private:
    template <class Field, class Value>
    AnswerShape Changed(Field AnswerShape::*field, Value value) const {
        AnswerShape copy = *this;
        copy.*field = value;
        return copy;
    }
};

struct ConnectionKeys {
    SecureBytes macKey;
    SecureBytes encryptionKey;
};

// Serves one connected client.
using ServeFunction = std::function<void(platform::PipeConnection&)>;

class RawPipeAgent {
public:
    // Listens on the default pipe name and serves each client with `serve`, one at a time.
    explicit RawPipeAgent(ServeFunction serve);
    ~RawPipeAgent();

private:
    void Loop();

    ServeFunction serve_;
    platform::PipeServerEndpoint endpoint_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::shared_ptr<platform::PipeInstance> current_;
    std::thread thread_;
};

// Writes the greeting (version, nonce length, that many nonce bytes).
void WriteGreeting(platform::PipeConnection& connection, std::uint32_t version,
                   std::uint32_t nonceLength);

// Greets, reads the client's nonce, proof and sealed request and checks them against the
// secret file. The keys and the request plaintext, or none when anything did not match.
struct AcceptedRequest {
    ConnectionKeys keys;
    SecureBytes plaintext;
};
std::optional<AcceptedRequest> AcceptRequest(platform::PipeConnection& connection,
                                             std::uint32_t serverNonceLength = 32);

// Seals and writes an answer of the given shape.
void WriteAnswer(platform::PipeConnection& connection, const ConnectionKeys& keys,
                 const AnswerShape& shape);

// Reads until the client closes the connection (or a long time passes).
void WaitForClientToLeave(platform::PipeConnection& connection);

}  // namespace zentrika::test
