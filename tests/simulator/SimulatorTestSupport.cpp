/*
 * Decodes and encodes Base64 bit by bit for the simulator tests, separately from the simulator's
 * own encoder, and wraps the password sign-in and the bearer header. DecodeBase64 and
 * DecodeBase64Url share one core. The two differ only in their last two alphabet symbols and in
 * whether '=' padding is required. SignIn throws std::runtime_error when no answer comes or the
 * status is not 200.
 */
#include "tests/simulator/SimulatorTestSupport.h"

#include <stdexcept>

namespace zentrika::test {

namespace {
// Maps a character to its 6-bit value. The two alphabets differ only at values 62 and 63, and -1
// marks every other character, '=' included.
int Base64Value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

Bytes DecodeBase64Core(std::string text, bool url) {
    if (!url) {
        if (text.size() % 4 != 0) throw std::invalid_argument("Base64 without padding");
        std::size_t pad = 0;
        // Strips at most two '=' characters, so a third trailing '=' stays and is then refused as
        // a bad character.
        while (!text.empty() && text.back() == '=' && pad < 2) {
            text.pop_back();
            ++pad;
        }
    }
    // A remainder of one character carries only 6 bits, too few for a byte. For example, 3
    // characters give 18 bits: two bytes, with 2 bits left over and dropped.
    if (text.size() % 4 == 1) throw std::invalid_argument("bad Base64 length");
    Bytes out;
    unsigned accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int v = Base64Value(c, url);
        if (v < 0) throw std::invalid_argument("bad Base64 character");
        // Only the low bits are ever read, so bits pushed out of the top of the unsigned
        // accumulator do no harm.
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}
}  // namespace

Bytes DecodeBase64(const std::string& text) {
    return DecodeBase64Core(text, false);
}
Bytes DecodeBase64Url(const std::string& text) {
    return DecodeBase64Core(text, true);
}

std::string EncodeBase64Url(ByteView bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned accumulator = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        accumulator = (accumulator << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(accumulator >> bits) & 0x3F]);
        }
    }
    // The 2 or 4 leftover bits are filled with zero bits into one last character, and no '=' is
    // added. So 1 byte gives 2 characters and 2 bytes give 3.
    if (bits > 0) out.push_back(kAlphabet[(accumulator << (6 - bits)) & 0x3F]);
    return out;
}

nlohmann::json SignIn(httplib::Client& client, const std::string& login,
                      const std::string& password) {
    nlohmann::ordered_json body{{"UserNameOrEmail", login}, {"Password", password}};
    auto res = client.Post("/v1/auth/token", body.dump(), "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("sign-in failed: " + (res ? res->body : std::string("no answer")));
    return nlohmann::json::parse(res->body);
}

httplib::Headers Bearer(const std::string& accessToken) {
    return {{"Authorization", "Bearer " + accessToken}};
}

}  // namespace zentrika::test
