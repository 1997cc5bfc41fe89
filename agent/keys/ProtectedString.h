#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// The master password as the agent holds it: its UTF-8 text kept sealed in process memory
// (platform/MemoryProtection.h), read-only once made. Only a temporary plain copy exists while
// it is read out, in a buffer that is wiped when the caller lets go of it.
//
// Held by shared ownership: a key operation on a pipe worker copies the buffer while another
// thread may release or replace it. Every operation takes a short internal lock, so a copy of
// a released buffer fails with an invalid-state error and never reads freed memory.
class ProtectedString {
public:
    // Seals `utf8`.
    explicit ProtectedString(std::string_view utf8);
    ~ProtectedString();
    ProtectedString(const ProtectedString&) = delete;
    ProtectedString& operator=(const ProtectedString&) = delete;

    static std::shared_ptr<ProtectedString> Create(std::string_view utf8) {
        return std::make_shared<ProtectedString>(utf8);
    }

    // Length of the text in bytes. Invalid state when released.
    std::size_t Length() const;

    // An independent buffer with the same content. Invalid state when released.
    std::shared_ptr<ProtectedString> Copy() const;

    // The plain UTF-8 bytes, in a buffer that wipes itself when freed. Invalid state when
    // released.
    SecureBytes ReadUtf8() const;

    // Wipes and frees the content; every later use except Release and IsReleased is an error.
    void Release() noexcept;
    bool IsReleased() const;

private:
    ProtectedString() = default;
    void ThrowIfReleased() const;  // with mutex_ held

    mutable std::mutex mutex_;
    Bytes sealed_;  // nonce | ciphertext | tag of the UTF-8 bytes
    std::size_t length_ = 0;
    bool released_ = false;
};

}  // namespace zentrika::agent
