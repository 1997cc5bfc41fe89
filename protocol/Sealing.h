#pragma once

// One sealed message on the wire, offsets from its start (c = ciphertext length):
//   0       IV length (16)
//   4       IV, fresh random bytes for each message
//   20      ciphertext length c (1 to 1048576)
//   24      AES-256-CBC/PKCS#7 ciphertext of the plaintext message under the encryption key
//   24 + c  MAC length (32)
//   28 + c  HMAC-SHA256(MAC key, ciphertext)
// The MAC covers the ciphertext only, and is checked before anything is decrypted.

#include <cstdint>
#include <optional>

#include "platform/SecureBuffer.h"
#include "protocol/SessionKeys.h"

namespace zentrika::protocol {

// The three byte fields of a sealed message, as received.
struct SealedMessage {
    SecureBytes iv;
    SecureBytes ciphertext;
    SecureBytes mac;
};

// Which end opens a message: the two ends accept slightly different length fields.
enum class Receiver {
    Server,  // IV length exactly 16; MAC length 1 to 128, compared in constant time
    Client,  // IV length 1 to 16 (anything but 16 then fails to decrypt); MAC length exactly 32
};

// Length checks the receiver applies to each field as it arrives, before reading its bytes.
bool AcceptsIvLength(Receiver receiver, std::int64_t length);
bool AcceptsCiphertextLength(std::int64_t length);
bool AcceptsMacLength(std::int64_t length);

// The sealed form of `plaintext` under a fresh random IV, as it goes on the wire.
Bytes SealMessage(const SessionKeys& keys, ByteView plaintext);
// The same with a given 16-byte IV (known-answer checks; never reuse an IV on the wire).
Bytes SealMessageWithIv(const SessionKeys& keys, ByteView plaintext, ByteView iv);

// The plaintext of a received message. None when the MAC does not match (including a MAC of
// another length than 32). Throws a cryptographic error when the MAC matches but the
// ciphertext does not decrypt (bad IV length, bad padding).
std::optional<SecureBytes> OpenMessage(const SessionKeys& keys, const SealedMessage& message,
                                       Receiver receiver);

// Splits a whole sealed message held in memory into its fields, applying the receiver's
// length checks; none when it is malformed or has bytes beyond its end.
std::optional<SealedMessage> ParseSealedMessage(ByteView wire, Receiver receiver);

}  // namespace zentrika::protocol
