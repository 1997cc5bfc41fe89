#include "agent/keys/PasswordText.h"

#include <vector>

#include "platform/TextCodec.h"

namespace zentrika::agent {
namespace {

// The password's UTF-16 code units on their way into the sealed buffer: wiped when freed.
using PlainUnits = std::vector<char16_t, WipingAllocator<char16_t>>;

}  // namespace

SecureBytes EncodeUtf8(std::u16string_view units) {
    return platform::Utf16ToUtf8<SecureBytes>(units);
}

SecureBytes ReadUtf8(const ProtectedString& text) {
    SecureBytes utf8;
    text.WithPlain([&](std::u16string_view units) { utf8 = EncodeUtf8(units); });
    return utf8;
}

std::shared_ptr<ProtectedString> MakeProtectedString(std::string_view utf8) {
    const PlainUnits units = platform::Utf8ToUtf16<PlainUnits>(utf8);
    return ProtectedString::CreateReadOnly(std::u16string_view(units.data(), units.size()));
}

}  // namespace zentrika::agent
