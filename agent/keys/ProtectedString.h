#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// A string of UTF-16 code units (the master password) kept sealed in process memory: only a
// temporary plain copy exists while WithPlain runs, and it is wiped right after.
//
// Held by shared ownership: a key operation on the pipe thread copies the buffer while the UI
// thread may release or replace it. Every operation takes a short internal lock, so a copy of
// a released buffer fails with an invalid-state error and never reads freed memory.
class ProtectedString {
public:
    ProtectedString();
    ~ProtectedString();
    ProtectedString(const ProtectedString&) = delete;
    ProtectedString& operator=(const ProtectedString&) = delete;

    static std::shared_ptr<ProtectedString> Create();
    // A read-only buffer holding `units`, sealed once (a whole password at a time, instead of
    // one AppendChar per code unit, each of which opens and seals the content again).
    static std::shared_ptr<ProtectedString> CreateReadOnly(std::u16string_view units);

    // Appends one code unit. Invalid state when read-only or released.
    void AppendChar(char16_t unit);

    // No further change is accepted. Invalid state when released.
    void MakeReadOnly();
    bool IsReadOnly() const;

    // Length in code units. Invalid state when released.
    std::size_t Length() const;

    // An independent, writable buffer with the same content. Invalid state when released.
    std::shared_ptr<ProtectedString> Copy() const;

    // Calls `use` with the plain code units; the plain copy is wiped when `use` returns or
    // throws, and `use` must not keep the view. Invalid state when released.
    void WithPlain(const std::function<void(std::u16string_view)>& use) const;

    // Wipes and frees the content; every later use except Release and IsReleased is an error.
    void Release() noexcept;
    bool IsReleased() const;

private:
    void ThrowIfReleased() const;  // with mutex_ held

    mutable std::mutex mutex_;
    Bytes sealed_;  // nonce | ciphertext | tag of the code units in native byte order
    std::size_t length_ = 0;
    bool readOnly_ = false;
    bool released_ = false;
};

}  // namespace zentrika::agent
