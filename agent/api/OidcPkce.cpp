/*
 * Creates the per-attempt PKCE and anti-forgery values of a sign-in: a random code verifier, its
 * S256 challenge, and random GUID text. The verifier and challenge use the Base64 URL alphabet and
 * the GUID text uses hex digits, so none of them needs escaping in a URL.
 */
#include "agent/api/OidcPkce.h"

#include <array>
#include <cstdint>

#include "platform/Crypto.h"

namespace zentrika::agent {

std::string Base64UrlEncode(ByteView bytes) {
    std::string text = crypto::Base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

SecretString CreateCodeVerifier() {
    const SecureBytes random = crypto::RandomBytes(32);
    std::string text = Base64UrlEncode(random);
    SecretString verifier(text);
    // The plain copy is wiped once the secret holds its own copy.
    WipeString(text);
    return verifier;
}

std::string CreateCodeChallenge(std::string_view codeVerifier) {
    return Base64UrlEncode(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(codeVerifier)));
}

std::string CreateRandomGuidText() {
    std::array<std::uint8_t, 16> guid{};
    crypto::RandomFill(guid);
    guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);  // version 4
    guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // 16 bytes, two hex digits each.
    text.reserve(32);
    for (std::uint8_t byte : guid) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

}  // namespace zentrika::agent
