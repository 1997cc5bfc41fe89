#include "server/PayloadReader.h"

#include <algorithm>

#include "platform/Endian.h"
#include "platform/Error.h"

namespace zentrika::server {

std::uint32_t PayloadReader::ReadUInt32() {
    if (Remaining() < 4) throw Error::Format("The payload ends before a field");
    const std::uint32_t value = LoadU32LE(payload_.data() + offset_);
    offset_ += 4;
    return value;
}

ByteView PayloadReader::ReadBytes(std::uint32_t count) {
    if (count >= 0x80000000u) throw Error::Format("The payload declares a field that is too long");
    const std::size_t take = std::min<std::size_t>(count, Remaining());
    const ByteView field = payload_.subspan(offset_, take);
    offset_ += take;
    return field;
}

ByteView PayloadReader::ReadRest() {
    return ReadBytes(static_cast<std::uint32_t>(Remaining()));
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string DecodeUtf16Le(ByteView bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t i) {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = unitAt(i);
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(unitAt(i + 1))) {
            const char16_t low = unitAt(++i);
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(low) - 0xDC00));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacementCharacter);
    return out;
}

}  // namespace zentrika::server
