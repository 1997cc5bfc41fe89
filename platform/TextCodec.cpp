/*
 * Decodes one UTF-8 sequence at a time, and checks a whole text by walking it sequence by
 * sequence.
 */
#include "platform/TextCodec.h"

namespace zentrika::platform {

DecodedCodePoint DecodeUtf8At(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // Leads 0xC0 and 0xC1 are refused because they could only start overlong two-byte forms, and
    // leads from 0xF5 up because they would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {kReplacementCharacter, 1};
    }
    // A sequence cut off by the end of the text is malformed; this check also keeps byte(i) inside
    // the text.
    if (pos + length > text.size()) return {kReplacementCharacter, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {kReplacementCharacter, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below the minimum 0x800, so this overlong form is rejected.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {kReplacementCharacter, 1};
    }
    return {value, length};
}

bool IsValidUtf8(std::string_view utf8) noexcept {
    for (std::size_t pos = 0; pos < utf8.size();) {
        const DecodedCodePoint d = DecodeUtf8At(utf8, pos);
        // A genuine U+FFFD takes three bytes, so only a one-byte replacement marks malformed
        // input.
        if (d.codePoint == kReplacementCharacter && d.length == 1) return false;
        pos += d.length;
    }
    return true;
}

}  // namespace zentrika::platform
