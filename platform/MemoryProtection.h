#pragma once

#include "platform/SecureBuffer.h"

namespace zentrika::platform {

// In-process memory protection: data kept encrypted under a random per-process key that lives
// in locked memory (never swapped, never in a core dump where the system allows it). Only this
// process can open what it sealed; the result of `OpenMemory` is a temporary plain buffer that
// the caller lets go of (and so wipes) right after use.
//
// Sealed layout: nonce (12) | ciphertext | tag (16).
Bytes SealMemory(ByteView plain);
// Throws a cryptographic error for anything this process did not seal.
SecureBytes OpenMemory(ByteView sealed);

}  // namespace zentrika::platform
