#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace zentrika {

// Allocator that overwrites memory with zeros before handing it back, so a container of
// secrets is wiped on every path: destruction, reallocation, exceptions. Blocks come from
// OpenSSL's secure heap when the process set one up (locked, excluded from dumps), otherwise
// from the ordinary heap; OpenSSL pairs each block with the right release.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* block = OPENSSL_secure_malloc(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) noexcept { OPENSSL_secure_clear_free(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t>;
// Bytes that held a secret (password, key, nonce, plaintext). std::vector has no inline
// storage, so every byte lives in memory that the allocator wipes.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

using ByteView = std::span<const std::uint8_t>;

inline SecureBytes ToSecure(ByteView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }
inline Bytes ToBytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites a buffer in place (the storage is kept).
inline void Wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}
template <class C>
void WipeContainer(C& c) noexcept {
    Wipe(c.data(), c.size() * sizeof(typename C::value_type));
}
// Wipes a string's whole capacity (also its inline buffer) and empties it.
template <class CharT>
void WipeString(std::basic_string<CharT>& s) noexcept {
    Wipe(s.data(), s.capacity() * sizeof(CharT));
    s.clear();
}

}  // namespace zentrika
