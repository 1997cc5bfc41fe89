/*
 * Seals data with AES-GCM under a random 32-byte key made once per process, and opens it again.
 * SealMemory draws a fresh 12-byte nonce on each call and returns nonce, ciphertext and 16-byte
 * tag back to back. OpenMemory splits a buffer at those same offsets, so both must agree on the
 * three sizes. Both get the key from ProcessKey, whose first call maps, protects and fills its
 * page.
 */
#include "platform/MemoryProtection.h"

#include <sys/mman.h>

#include <mutex>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/ProcessHardening.h"

namespace zentrika::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The process key: one page, locked and excluded from core dumps; never freed.
const std::uint8_t* ProcessKey() {
    static std::once_flag once;
    static std::uint8_t* key = nullptr;
    // call_once makes concurrent first callers share one key; if mmap throws, the flag stays unset
    // and the next call tries again.
    std::call_once(once, [] {
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (page == MAP_FAILED) throw Error::FromErrno("mmap");
        ProtectSecretPages(page, 4096);  // locking is best effort: limits may forbid it
        key = static_cast<std::uint8_t*>(page);
        crypto::RandomFill({key, kKeySize});
    });
    return key;
}

}  // namespace

Bytes SealMemory(ByteView plain) {
    ByteView key(ProcessKey(), kKeySize);
    SecureBytes nonce = crypto::RandomBytes(kNonceSize);
    auto sealed = crypto::AesGcmEncrypt(key, nonce, plain);
    Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
    return out;
}

SecureBytes OpenMemory(ByteView sealed) {
    // 28 bytes is the smallest valid input, a nonce and a tag around an empty ciphertext; the
    // middle span is the size minus 28.
    if (sealed.size() < kNonceSize + kTagSize) {
        throw Error::Cryptographic("The protected memory is damaged");
    }
    ByteView key(ProcessKey(), kKeySize);
    return crypto::AesGcmDecrypt(key, sealed.first(kNonceSize),
                                 sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize),
                                 sealed.last(kTagSize));
}

}  // namespace zentrika::platform
