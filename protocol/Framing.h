#pragma once

// The stream of one connection, around and before the sealed messages: the one writing and the
// one reading of it, for the agent's server and for every client.
//
//   agent -> client   greeting: version (1), nonce length n (1 to 32), n nonce bytes
//   client -> agent   nonce length, client nonce (1 to 64 bytes), proof length, proof (1 to 128
//                     bytes), sealed request (Sealing.h), all in one write
//   agent -> client   sealed answer
//
// Every length is a 32-bit little-endian integer. A reader takes it as signed and checks it
// before it reads the bytes it announces, so that no declared length is ever allocated unseen.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Endian.h"
#include "platform/SecureBuffer.h"
#include "protocol/Sealing.h"

namespace zentrika::protocol {

// Where a reader of the stream takes its bytes from: a connection with its time-outs, or bytes
// held in memory (MemorySource).
class FieldSource {
public:
    // What is being read: a length field, or the bytes a length announced. A source may treat a
    // stream that ends inside one differently from one that ends inside the other.
    enum class Part { Length, Bytes };

    // Fills `out` whole and answers true, or answers false when the bytes did not arrive whole
    // (the reading then ends). May throw what the source reports as a failure.
    virtual bool Fill(std::span<std::uint8_t> out, Part part) = 0;

protected:
    ~FieldSource() = default;
};

// The bytes of a whole message held in memory.
class MemorySource final : public FieldSource {
public:
    explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
    bool Fill(std::span<std::uint8_t> out, Part part) override;
    bool AtEnd() const { return offset_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t offset_ = 0;
};

// A check of a length field, given the field read as a signed 32-bit integer.
using LengthCheck = bool (*)(std::int64_t length);

bool AcceptsServerNonceLength(std::int64_t length);  // 1 to 32, what a client accepts
bool AcceptsClientNonceLength(std::int64_t length);  // 1 to 64, what the agent accepts
bool AcceptsProofLength(std::int64_t length);        // 1 to 128, what the agent accepts

// Appends a length field and the bytes it announces.
template <class Out>
void AppendField(Out& out, ByteView bytes) {
    AppendU32LE(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 32-bit little-endian integer; none when it did not arrive whole.
std::optional<std::uint32_t> ReadUInt32(FieldSource& source);

// The one reading of a length-prefixed field: the length, checked with `accepts` before
// anything more is read, then exactly that many bytes into `out`. False when the length is
// refused or the field did not arrive whole.
bool ReadField(FieldSource& source, LengthCheck accepts, SecureBytes& out);

// ---- Greeting

// Version, nonce length, nonce.
SecureBytes EncodeGreeting(ByteView serverNonce);

// The server nonce of a greeting as a client reads it; none unless the version is
// kProtocolVersion and the nonce length is accepted (AcceptsServerNonceLength) and the nonce
// arrived whole.
std::optional<SecureBytes> ReadGreeting(FieldSource& source);

// ---- After the greeting

// What a client sends after the greeting, in one piece: its nonce and its proof as fields,
// then the sealed request as SealMessage made it.
SecureBytes EncodeClientHello(ByteView clientNonce, ByteView proof, ByteView sealedRequest);

// The three fields of a sealed message, each length checked as `receiver` checks it
// (AcceptsIvLength, AcceptsCiphertextLength, AcceptsMacLength); none when one is refused or
// does not arrive whole.
std::optional<SealedMessage> ReadSealedMessage(FieldSource& source, Receiver receiver);

}  // namespace zentrika::protocol
