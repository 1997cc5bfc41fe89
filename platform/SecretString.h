#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/SecureBuffer.h"

namespace zentrika {

// Text that is a secret (a password, an access, refresh or ID token, a master password).
//
// Every byte lives in one heap block of a wiping allocator: a non-empty value never sits in a
// string's inline buffer, so a move hands the block over without copying a byte, and every
// block is overwritten with zeros when it is freed (destruction, reallocation, assignment).
// Records that hold secrets use this type for those members and need nothing else.
class SecretString {
public:
    using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    SecretString() noexcept = default;
    // Implicit from text so that records can be filled like plain strings.
    SecretString(std::string_view text) { Assign(text); }  // NOLINT(google-explicit-constructor)
    SecretString(const char* text) : SecretString(std::string_view(text)) {}  // NOLINT
    SecretString(const SecretString& other) { Assign(other.view()); }
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
        other.WipeInline();
    }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) Assign(other.view());
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            // The old block goes back through the wiping allocator.
            value_ = std::move(other.value_);
            other.WipeInline();
        }
        return *this;
    }
    SecretString& operator=(std::string_view text) {
        Assign(text);
        return *this;
    }
    SecretString& operator=(const char* text) { return *this = std::string_view(text); }
    ~SecretString() { Wipe(value_.data(), value_.capacity()); }

    // Replaces the text. The old text is overwritten first, so a shorter value leaves nothing
    // of the longer one behind in the block that is kept.
    void Assign(std::string_view text) {
        Wipe(value_.data(), value_.capacity());
        value_.clear();
        if (text.empty()) return;
        if (value_.capacity() < kHeapCapacity) value_.reserve(kHeapCapacity);
        value_.assign(text.data(), text.size());
    }
    // Appends `text`; a block that grows is wiped before it is freed.
    SecretString& operator+=(std::string_view text) {
        if (text.empty()) return *this;
        if (value_.capacity() < kHeapCapacity) value_.reserve(kHeapCapacity);
        value_.append(text.data(), text.size());
        return *this;
    }
    SecretString& operator+=(char c) { return *this += std::string_view(&c, 1); }

    // Wipes the text and empties the value (the block is kept for reuse).
    void Clear() noexcept {
        Wipe(value_.data(), value_.capacity());
        value_.clear();
    }

    std::string_view view() const noexcept { return {value_.data(), value_.size()}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT
    const char* c_str() const noexcept { return value_.c_str(); }
    const char* data() const noexcept { return value_.data(); }
    std::size_t size() const noexcept { return value_.size(); }
    bool empty() const noexcept { return value_.empty(); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const SecretString& a, const char* b) noexcept {
        return a.view() == std::string_view(b);
    }

private:
    // More than any inline buffer holds, so the text always goes to the heap.
    static constexpr std::size_t kHeapCapacity = sizeof(Storage);

    // A moved-from string may have copied its inline buffer; overwrite that copy's source.
    void WipeInline() noexcept {
        Wipe(value_.data(), value_.capacity());
        value_.clear();
    }

    Storage value_;
};

}  // namespace zentrika
