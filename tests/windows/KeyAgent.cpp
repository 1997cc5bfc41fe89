/*
 * Serves one named RSA key over the platform's named pipe with a pool of worker threads, answering
 * public-key, sign-hash and decrypt requests. The constructor creates one listening pipe instance
 * per worker, then starts the workers. Each worker waits for a client, swaps its entry in
 * listening_ for a fresh instance under the mutex, and then serves the client. The destructor sets
 * stopping_ and cancels the listed instances under that same mutex before joining the workers.
 * Serve turns any Error into an error-status answer, writes the answer, and counts it in
 * answered_.
 */
#include "tests/windows/KeyAgent.h"

#include <algorithm>

#include "platform/Error.h"
#include "protocol/Messages.h"
#include "protocol/Protocol.h"
#include "tests/support/agent/RawPipeAgent.h"

namespace zentrika::test::windows {
namespace {

// Maps a digest length to its hash algorithm. An unknown length throws inside Serve's try block,
// so the client gets an error answer instead of a signature.
crypto::HashAlgorithm HashForLength(std::size_t length) {
    const std::optional<crypto::HashAlgorithm> algorithm = crypto::HashAlgorithmForDigestLength(length);
    if (!algorithm) throw Error::Argument("hash", "no hash algorithm has this length");
    return *algorithm;
}

}  // namespace

// All instances are pushed before any thread starts. Workers later rewrite listening_ under the
// mutex, so this unlocked filling must finish before the first worker runs.
KeyAgent::KeyAgent(crypto::RsaPrivateKey key, std::string keyName, std::size_t workers)
    : key_(std::move(key)), keyName_(std::move(keyName)), endpoint_(platform::kPipeName) {
    // Every worker's first instance listens before the constructor returns.
    for (std::size_t i = 0; i < workers; ++i) listening_.push_back(endpoint_.CreateInstance());
    for (std::size_t i = 0; i < workers; ++i) {
        // Each worker starts with its own instance, captured by value from listening_.
        workers_.emplace_back([this, first = listening_[i]] { Work(first); });
    }
}

KeyAgent::~KeyAgent() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Cancelling while holding the mutex means no worker can add a new instance afterwards,
        // because it checks stopping_ under the same lock. So every instance still listening is
        // one of these.
        for (const auto& instance : listening_) instance->Cancel();
    }
    for (std::thread& worker : workers_) worker.join();
}

void KeyAgent::Work(std::shared_ptr<platform::PipeInstance> instance) {
    for (;;) {
        // A false return, such as after cancellation, ends this worker.
        if (!instance->WaitForClient()) return;
        std::shared_ptr<platform::PipeInstance> next;
        {
            // The next instance listens before this client is served.
            std::lock_guard lock(mutex_);
            // Checked after a client has connected, so a connection that arrives during shutdown
            // is left unserved.
            if (stopping_) return;
            next = endpoint_.CreateInstance();
            // Swapping the served instance for the new one keeps listening_ pointing at what the
            // destructor must cancel.
            std::replace(listening_.begin(), listening_.end(), instance, next);
        }
        try {
            // Any failure with one client is swallowed so that this worker keeps serving later
            // clients.
            Serve(instance->Connection());
        } catch (...) {
        }
        instance = std::move(next);
    }
}

void KeyAgent::Serve(platform::PipeConnection& connection) {
    // Without an accepted request nothing is written back.
    const std::optional<AcceptedRequest> accepted = AcceptRequest(connection);
    if (!accepted) return;
    const protocol::RequestMessage request = protocol::DeserializeRequest(accepted->plaintext);
    AnswerShape answer;
    try {
        switch (static_cast<protocol::MessageType>(request.type)) {
            case protocol::MessageType::PublicKeyRequest: {
                if (protocol::DecodeKeyName(request.payload) != keyName_) {
                    throw Error::Argument("keyName", "unknown key");
                }
                const crypto::RsaPublicKey pub = key_.PublicKey();
                answer = AnswerShape::Payload(protocol::EncodeRsaPublicBlob(pub.Exponent(), pub.Modulus()));
                break;
            }
            case protocol::MessageType::SignHashRequest: {
                const protocol::SignHashRequest sign = protocol::DecodeSignHashRequest(request.payload);
                if (sign.keyName != keyName_) throw Error::Argument("keyName", "unknown key");
                // A missing flags value means PKCS#1. For PSS the salt length equals the hash
                // length, for example 32 bytes for a SHA-256 digest.
                const bool pss = (sign.flags.value_or(0) & protocol::kPadPssFlag) != 0;
                answer = AnswerShape::Payload(key_.SignHash(
                    sign.hash, HashForLength(sign.hash.size()),
                    pss ? crypto::SignaturePadding::Pss(static_cast<int>(sign.hash.size()))
                        : crypto::SignaturePadding::Pkcs1()));
                break;
            }
            case protocol::MessageType::DecryptRequest: {
                const protocol::DecryptRequest decrypt = protocol::DecodeDecryptRequest(request.payload);
                if (decrypt.keyName != keyName_) throw Error::Argument("keyName", "unknown key");
                const SecureBytes plain = key_.Decrypt(
                    decrypt.data, decrypt.flags == protocol::kPadOaepFlag
                                      ? crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)
                                      : crypto::EncryptionPadding::Pkcs1());
                answer = AnswerShape::Payload(Bytes(plain.begin(), plain.end()));
                break;
            }
            default:
                throw Error::NotSupported("unknown request");
        }
    } catch (const Error& error) {
        // Every Error becomes an answer with error code 1, its text and the error status, so the
        // client always gets a reply.
        answer = AnswerShape::Payload(protocol::EncodeErrorPayload(1, error.what()))
                     .Status(protocol::kStatusError);
    }
    WriteAnswer(connection, accepted->keys, answer);
    // Counted once the answer is written, before waiting for the client to disconnect.
    ++answered_;
    WaitForClientToLeave(connection);
}

}  // namespace zentrika::test::windows
