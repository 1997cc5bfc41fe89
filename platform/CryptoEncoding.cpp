// Text encodings of bytes (hexadecimal, Base64) and the length of a DER element.

#include "platform/Crypto.h"

#include <openssl/evp.h>

#include <cctype>

#include "platform/CryptoOpenSsl.h"
#include "platform/Error.h"

namespace zentrika::crypto {

using namespace openssl;

std::string HexUpper(ByteView bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

Bytes FromHex(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) throw Error::Format("Invalid hexadecimal text");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = value(hex[2 * i]);
        const int lo = value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw Error::Format("Invalid hexadecimal text");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string Base64Encode(ByteView bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3 - 3)
        throw Error::Argument("bytes", "Input too large for Base64");
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Bytes Base64Decode(std::string_view text) {
    static constexpr const char* kInvalid = "The input is not a valid Base64 string.";
    auto inAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    if (text.empty()) return {};
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX))
        throw Error::Format(kInvalid);
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!inAlphabet(text[i])) throw Error::Format(kInvalid);
    }
    Bytes out(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != out.size())
        throw Error::Format(kInvalid);
    out.resize(out.size() - padding);
    return out;
}

std::optional<std::size_t> DerElementLength(ByteView der) {
    if (der.empty()) return std::nullopt;
    const unsigned char* p = der.data();
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    const long available = static_cast<long>(std::min<std::size_t>(der.size(), LONG_MAX));
    const int info = ASN1_get_object(&p, &contentLength, &tag, &tagClass, available);
    ERR_clear_error();
    // 0x80 flags an error (also contents running past the end); 0x21 an indefinite length.
    if ((info & 0x80) != 0 || info == 0x21) return std::nullopt;
    return static_cast<std::size_t>(p - der.data()) + static_cast<std::size_t>(contentLength);
}

}  // namespace zentrika::crypto
