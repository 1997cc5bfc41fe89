// HMAC-SHA256 and PBKDF2-HMAC-SHA256 through nettle, whose SHA-256 uses the processor's SHA
// instructions. nettle keys an HMAC without looking anything up (OpenSSL 3 fetches its MAC
// and digest implementations on every one-shot call, several times the cost of the MAC
// itself for the short messages of the pipe). Every PBKDF2 iteration costs two SHA-256
// compressions on the keyed inner and outer states, which nettle computes once from the
// password and restores after each digest.

#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

#include <climits>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

// The keyed HMAC state is as good as the password for a brute-force attacker: it lives
// only here and is wiped when the derivation ends, on every path.
class KeyedHmacSha256 {
public:
    explicit KeyedHmacSha256(ByteView key) { hmac_sha256_set_key(&ctx_, key.size(), NonNull(key)); }
    ~KeyedHmacSha256() { Wipe(&ctx_, sizeof ctx_); }
    KeyedHmacSha256(const KeyedHmacSha256&) = delete;
    KeyedHmacSha256& operator=(const KeyedHmacSha256&) = delete;

    hmac_sha256_ctx* get() { return &ctx_; }

    // nettle reads nothing for a zero length, but it is given a valid address all the same.
    static const std::uint8_t* NonNull(ByteView bytes) {
        static const std::uint8_t empty = 0;
        return bytes.empty() ? &empty : bytes.data();
    }

private:
    hmac_sha256_ctx ctx_{};
};

// nettle's generic PBKDF2 drives the MAC through these callbacks of its own signature.
void UpdateMac(void* ctx, std::size_t length, const std::uint8_t* data) {
    hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), length, data);
}
void DigestMac(void* ctx, std::size_t length, std::uint8_t* digest) {
    hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), length, digest);
}

}  // namespace

SecureBytes HmacSha256(ByteView key, ByteView data) {
    KeyedHmacSha256 mac(key);
    hmac_sha256_update(mac.get(), data.size(), KeyedHmacSha256::NonNull(data));
    SecureBytes out(SHA256_DIGEST_SIZE);
    hmac_sha256_digest(mac.get(), out.size(), out.data());
    return out;
}

SecureBytes Pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations,
                             std::size_t length) {
    if (iterations == 0) throw Error::Argument("iterations", "Iteration count must be positive");
    if (length > static_cast<std::size_t>(INT_MAX)) {
        throw Error::Argument("length", "Derived key length out of range");
    }
    SecureBytes out(length);
    if (length == 0) return out;
    KeyedHmacSha256 mac(password);
    pbkdf2(mac.get(), &UpdateMac, &DigestMac, SHA256_DIGEST_SIZE, iterations, salt.size(),
           KeyedHmacSha256::NonNull(salt), out.size(), out.data());
    return out;
}

}  // namespace zentrika::crypto
