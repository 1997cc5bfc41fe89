/*
 * Percent-encodes every byte outside A–Z, a–z, 0–9, "-", ".", "_" and "~", using upper-case hex.
 * Each UTF-8 byte is encoded on its own, so "é" becomes "%C3%A9" and a space becomes "%20".
 */
#include "agent/api/UriEscape.h"

namespace zentrika::agent {

std::string EscapeDataString(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Enough when nothing needs escaping; each escaped byte adds two more characters.
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace zentrika::agent
