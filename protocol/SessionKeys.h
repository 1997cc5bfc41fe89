#pragma once

// The two keys of one connection, derived by both ends from the bootstrap secret and the two
// nonces, and the proof a client sends to show it holds the secret.

#include "platform/SecureBuffer.h"

namespace zentrika::protocol {

struct SessionKeys {
    SecureBytes macKey;         // HMAC-SHA256 key for the proof and the message MACs
    SecureBytes encryptionKey;  // AES-256-CBC key
};

// M = server nonce || client nonce (as they travelled);
// MAC key = HMAC-SHA256(secret, M || 0x01), encryption key = HMAC-SHA256(secret, M || 0x02).
SessionKeys DeriveSessionKeys(ByteView bootstrapSecret, ByteView serverNonce, ByteView clientNonce);

// HMAC-SHA256(MAC key, server nonce).
SecureBytes ComputeProof(const SessionKeys& keys, ByteView serverNonce);

// The server's check of a received proof, in constant time; a proof of another length never
// matches.
bool VerifyProof(const SessionKeys& keys, ByteView serverNonce, ByteView proof);

}  // namespace zentrika::protocol
