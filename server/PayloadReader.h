#pragma once

// Reading the fields of a request payload: unsigned 32-bit little-endian integers and byte
// fields of a declared length, plus the UTF-16LE key names the provider sends.

#include <cstdint>
#include <string>

#include "platform/SecureBuffer.h"

namespace zentrika::server {

class PayloadReader {
public:
    explicit PayloadReader(ByteView payload) : payload_(payload) {}

    // Throws a format error when fewer than 4 bytes remain.
    std::uint32_t ReadUInt32();
    // `count` bytes, or all that remain when fewer do. A declared count of 2^31 or more is a
    // format error (no valid field is that long).
    ByteView ReadBytes(std::uint32_t count);
    // The remaining bytes.
    ByteView ReadRest();

    std::size_t Remaining() const { return payload_.size() - offset_; }

private:
    ByteView payload_;
    std::size_t offset_ = 0;
};

// UTF-16LE to UTF-8. An odd trailing byte and an unpaired surrogate each become U+FFFD.
std::string DecodeUtf16Le(ByteView bytes);

}  // namespace zentrika::server
