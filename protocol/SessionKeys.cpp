/*
 * Derives a connection's two keys from the bootstrap secret and both nonces. The MAC key from that
 * derivation then proves, and checks the proof of, the secret over the server nonce.
 */
#include "protocol/SessionKeys.h"

#include "platform/Crypto.h"

namespace zentrika::protocol {

SessionKeys DeriveSessionKeys(ByteView bootstrapSecret, ByteView serverNonce,
                              ByteView clientNonce) {
    SecureBytes material;
    material.reserve(serverNonce.size() + clientNonce.size() + 1);
    material.insert(material.end(), serverNonce.begin(), serverNonce.end());
    material.insert(material.end(), clientNonce.begin(), clientNonce.end());
    material.push_back(0x01);
    SessionKeys keys;
    keys.macKey = crypto::HmacSha256(bootstrapSecret, material);
    // The same buffer is reused and only its last label byte changes, so the two keys come from
    // inputs that differ in one byte.
    material.back() = 0x02;
    keys.encryptionKey = crypto::HmacSha256(bootstrapSecret, material);
    return keys;
}

SecureBytes ComputeProof(const SessionKeys& keys, ByteView serverNonce) {
    return crypto::HmacSha256(keys.macKey, serverNonce);
}

bool VerifyProof(const SessionKeys& keys, ByteView serverNonce, ByteView proof) {
    // The expected proof is recomputed from the keys and compared, not stored.
    return crypto::ConstantTimeEquals(proof, ComputeProof(keys, serverNonce));
}

}  // namespace zentrika::protocol
