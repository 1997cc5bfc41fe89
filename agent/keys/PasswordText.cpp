#include "agent/keys/PasswordText.h"

#include "agent/storage/TextEncoding.h"
#include "platform/TextCodec.h"

namespace zentrika::agent {

SecureBytes EncodeUtf8(std::u16string_view units) {
    return platform::Utf16ToUtf8<SecureBytes>(units);
}

SecureBytes ReadUtf8(const ProtectedString& text) {
    SecureBytes utf8;
    text.WithPlain([&](std::u16string_view units) { utf8 = EncodeUtf8(units); });
    return utf8;
}

std::shared_ptr<ProtectedString> MakeProtectedString(std::string_view utf8) {
    const SecureUtf16 units = Utf8ToSecureUtf16(utf8);
    return ProtectedString::CreateReadOnly(std::u16string_view(units.data(), units.size()));
}

}  // namespace zentrika::agent
