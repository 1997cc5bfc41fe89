#include "agent/keys/ProtectedString.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Error.h"
#include "platform/MemoryProtection.h"

namespace zentrika::agent {
namespace {

using SecureUnits = std::vector<char16_t, WipingAllocator<char16_t>>;

}  // namespace

ProtectedString::ProtectedString() : sealed_(platform::SealMemory({})) {}

ProtectedString::~ProtectedString() {
    Release();
}

std::shared_ptr<ProtectedString> ProtectedString::Create() {
    return std::make_shared<ProtectedString>();
}

std::shared_ptr<ProtectedString> ProtectedString::CreateReadOnly(std::u16string_view units) {
    auto text = Create();
    text->sealed_ = platform::SealMemory(
        {reinterpret_cast<const std::uint8_t*>(units.data()), units.size() * sizeof(char16_t)});
    text->length_ = units.size();
    text->readOnly_ = true;
    return text;
}

void ProtectedString::ThrowIfReleased() const {
    if (released_) throw Error::InvalidState("The protected string has been released.");
}

void ProtectedString::AppendChar(char16_t unit) {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    if (readOnly_) throw Error::InvalidState("The protected string is read-only.");
    SecureBytes plain = platform::OpenMemory(sealed_);
    plain.reserve(plain.size() + sizeof unit);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&unit);
    plain.insert(plain.end(), bytes, bytes + sizeof unit);
    sealed_ = platform::SealMemory(plain);
    ++length_;
}

void ProtectedString::MakeReadOnly() {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    readOnly_ = true;
}

bool ProtectedString::IsReadOnly() const {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    return readOnly_;
}

std::size_t ProtectedString::Length() const {
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    return length_;
}

std::shared_ptr<ProtectedString> ProtectedString::Copy() const {
    auto copy = Create();
    std::lock_guard lock(mutex_);
    ThrowIfReleased();
    // The sealed bytes carry their own nonce, so the copy never needs the plain text.
    copy->sealed_ = sealed_;
    copy->length_ = length_;
    return copy;
}

void ProtectedString::WithPlain(const std::function<void(std::u16string_view)>& use) const {
    SecureUnits units;
    {
        std::lock_guard lock(mutex_);
        ThrowIfReleased();
        const SecureBytes plain = platform::OpenMemory(sealed_);
        units.resize(length_);
        if (length_ != 0) std::memcpy(units.data(), plain.data(), length_ * sizeof(char16_t));
    }
    // Outside the lock: a long use (a key derivation) never holds up Release on the UI thread.
    // `units` wipes itself when it goes out of scope, also when `use` throws.
    use(std::u16string_view(units.data(), units.size()));
}

void ProtectedString::Release() noexcept {
    std::lock_guard lock(mutex_);
    if (released_) return;
    WipeContainer(sealed_);
    Bytes().swap(sealed_);
    length_ = 0;
    released_ = true;
}

bool ProtectedString::IsReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace zentrika::agent
