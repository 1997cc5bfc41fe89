#pragma once

// Text that holds a password: a std::string whose whole capacity (the inline buffer included)
// is wiped whenever it is replaced or destroyed. Moves hand over the buffer without copying it.

#include <string>
#include <string_view>
#include <utility>

#include "platform/SecureBuffer.h"

namespace zentrika::ui {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    // Takes over a buffer that already holds the secret (no copy is made).
    static SecretText Adopt(std::string&& text) noexcept {
        SecretText secret;
        secret.text_.swap(text);
        return secret;
    }
    ~SecretText() { WipeString(text_); }
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { WipeString(other.text_); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) Assign(other.text_);
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            WipeString(text_);
            text_.swap(other.text_);
            WipeString(other.text_);
        }
        return *this;
    }

    void Assign(std::string_view text) {
        WipeString(text_);
        text_.reserve(text.size());  // one allocation of the right size: no stale copy left
        text_.assign(text);
    }
    void Clear() noexcept { WipeString(text_); }

    std::string_view View() const noexcept { return text_; }
    const std::string& Str() const noexcept { return text_; }
    bool Empty() const noexcept { return text_.empty(); }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

}  // namespace zentrika::ui
