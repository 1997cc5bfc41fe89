/*
 * Keeps a password's UTF-8 bytes sealed with the platform memory-protection calls and guards every
 * access with one mutex, so a release on one thread never overlaps a read or copy on another.
 * Release wipes the sealed bytes once and marks the object released, after which Length, Copy and
 * ReadUtf8 throw an invalid-state error; the destructor releases too.
 */
#include "agent/keys/ProtectedString.h"

#include <cstdint>

#include "platform/Error.h"
#include "platform/MemoryProtection.h"

namespace zentrika::agent {

ProtectedString::ProtectedString(std::string_view utf8)
    : sealed_(platform::SealMemory(
          {reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()})),
      length_(utf8.size()) {}

ProtectedString::~ProtectedString() {
    Release();
}

void ProtectedString::ThrowIfReleased() const {
    if (released_) throw Error::InvalidState("The protected string has been released.");
}

std::size_t ProtectedString::Length() const {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    return length_;
}

std::shared_ptr<ProtectedString> ProtectedString::Copy() const {
    std::shared_ptr<ProtectedString> copy(new ProtectedString());
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    // The sealed bytes carry their own nonce, so the copy never needs the plain text.
    copy->sealed_ = sealed_;
    copy->length_ = length_;
    return copy;
}

SecureBytes ProtectedString::ReadUtf8() const {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    return platform::OpenMemory(sealed_);
}

void ProtectedString::Release() noexcept {
    std::lock_guard lock(mutex_);
    // A second call, such as Clear followed by the destructor, returns here without touching the
    // storage again.
    if (released_) return;
    WipeContainer(sealed_);
    // Swapping with an empty vector frees the wiped storage; clearing would keep its capacity.
    Bytes().swap(sealed_);
    length_ = 0;
    released_ = true;
}

bool ProtectedString::IsReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace zentrika::agent
