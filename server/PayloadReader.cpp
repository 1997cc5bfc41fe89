/*
 * A cursor over one request payload. Each read checks how many bytes remain, returns the value or
 * a view into the payload, and advances offset_. A short byte field yields what is left rather
 * than failing.
 */
#include "server/PayloadReader.h"

#include <algorithm>

#include "platform/Endian.h"
#include "platform/Error.h"
#include "platform/TextCodec.h"

namespace zentrika::server {

std::uint32_t PayloadReader::ReadUInt32() {
    if (Remaining() < 4) throw Error::Format("The payload ends before a field");
    const std::uint32_t value = LoadU32LE(payload_.data() + offset_);
    offset_ += 4;
    return value;
}

ByteView PayloadReader::ReadBytes(std::uint32_t count) {
    if (count >= 0x80000000u) throw Error::Format("The payload declares a field that is too long");
    // A count of 10 with 4 bytes remaining yields 4 bytes and leaves the offset at the end.
    const std::size_t take = std::min<std::size_t>(count, Remaining());
    const ByteView field = payload_.subspan(offset_, take);
    offset_ += take;
    return field;
}

ByteView PayloadReader::ReadRest() {
    return ReadBytes(static_cast<std::uint32_t>(Remaining()));
}

std::string DecodeUtf16Le(ByteView bytes) {
    return platform::Utf16BytesToUtf8(bytes, /*bigEndian=*/false);
}

}  // namespace zentrika::server
