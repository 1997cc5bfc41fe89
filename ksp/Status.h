#pragma once

#include "platform/cng/NCrypt.h"

namespace zentrika::ksp {

// Turns a failed primitive-layer status into the provider's result code. Every operation that
// uses the RSA, HMAC or AES primitives reports their failures through this one table.
SECURITY_STATUS MapPrimitiveStatus(NTSTATUS status) noexcept;

}  // namespace zentrika::ksp
