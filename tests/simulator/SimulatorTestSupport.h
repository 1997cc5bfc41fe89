#pragma once

// What the simulator's own tests share besides the launcher: independent Base64 decoders and
// the password sign-in.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/SecureBuffer.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::test {

// Strict standard Base64 (with padding) and URL-alphabet Base64 (without), written here
// independently of the simulator's own encoder.
Bytes DecodeBase64(const std::string& text);
Bytes DecodeBase64Url(const std::string& text);
std::string EncodeBase64Url(ByteView bytes);

// Signs in with a password and returns the parsed answer (asserting status 200).
nlohmann::json SignIn(httplib::Client& client, const std::string& login,
                      const std::string& password);
httplib::Headers Bearer(const std::string& accessToken);

}  // namespace zentrika::test
