#pragma once

// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Error.h"
#include "platform/SecureBuffer.h"

namespace zentrika::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline ByteView AsView(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Runs a reader on the input: its own errors are the expected answer to bad input; anything
// else (a crash, a sanitizer report, an exception of another type) is a finding.
template <class Reader>
void ExpectOnlyOwnErrors(Reader&& reader) {
    try {
        reader();
    } catch (const zentrika::Error&) {
    }
}

}  // namespace zentrika::fuzz
