#pragma once

// The per-attempt values of a sign-in through an OpenID Connect provider (authorization code
// flow with PKCE, method S256): code verifier, code challenge, and the random texts used as
// state and nonce. Created fresh for every attempt and never stored.

#include <string>
#include <string_view>

#include "platform/SecretString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// Standard Base64 of the bytes with every trailing "=" removed, "+" replaced by "-" and "/"
// replaced by "_".
std::string Base64UrlEncode(ByteView bytes);

// 32 bytes from the secure random generator, Base64 URL encoded: always 43 characters of the
// Base64 URL alphabet. A secret: held in wiping memory.
SecretString CreateCodeVerifier();

// SHA-256 over the verifier's ASCII bytes, Base64 URL encoded (43 characters).
std::string CreateCodeChallenge(std::string_view codeVerifier);

// A new random (version 4) GUID as 32 lower-case hexadecimal digits, without hyphens or
// braces: the form of the state and the nonce.
std::string CreateRandomGuidText();

}  // namespace zentrika::agent
