#pragma once

#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zentrika::platform {

// Per-user data protection: blobs that only the same user on this machine can open.
// AES-256-GCM under a 32-byte per-user master key kept in its own 0600 file
// (<ConfigFolder>/zentrika/protection.key), created on first use. The optional entropy and the
// description are bound to the blob as associated data.
//
// Blob layout (all integers little-endian):
//   "ZDPB" | version (1 byte, = 1) | description length (2) | description (UTF-8)
//   | nonce (12) | ciphertext | tag (16)
Bytes ProtectData(ByteView data, ByteView entropy = {}, std::string_view description = {});

// Throws a cryptographic error for a blob of another user or key, another entropy, or any
// damage; a format error for something that is not a protection blob at all.
SecureBytes UnprotectData(ByteView blob, ByteView entropy = {}, std::string* description = nullptr);

}  // namespace zentrika::platform
