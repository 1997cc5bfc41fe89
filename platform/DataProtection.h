#pragma once

#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zentrika::platform {

// Per-user data protection: blobs that only the same user on this machine can open. On Windows
// (DataProtectionWindows.cpp) DPAPI in the user's scope, with its own blob format; on Linux
// (DataProtectionPosix.cpp):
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

// When the user's key file is there but damaged (not a regular file of exactly one key:
// truncated, replaced by a FIFO, a link or an empty folder...), replaces it with a new key and
// answers true. A folder with content in its place is not removed: renewing then fails.
// Nothing protected under the old key can be opened afterwards, as it could not before; what
// the caller protects from now on can. False when the key is sound or missing (a missing key
// is created on first use as always). Every program that writes protected files calls it
// before it reads or writes any of them.
bool RenewDamagedProtectionKey();

// True once after RenewDamagedProtectionKey renewed the key in this process, whichever caller
// renewed it: the one part that tells the user about it takes the news, so it is told once.
bool TakeProtectionKeyRenewal();

}  // namespace zentrika::platform
