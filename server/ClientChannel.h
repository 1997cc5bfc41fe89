#pragma once

// Field-by-field reading and writing on one connected client. Each field read is bounded by the
// read time-out and, together, by the deadline of the whole request. A field is used only when
// it arrived whole.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"

namespace zentrika::server {

class ClientChannel {
public:
    ClientChannel(platform::PipeConnection& connection, std::chrono::milliseconds readTimeout,
                  std::chrono::milliseconds writeTimeout,
                  std::chrono::steady_clock::time_point readDeadline)
        : connection_(connection),
          readTimeout_(readTimeout),
          writeTimeout_(writeTimeout),
          readDeadline_(readDeadline) {}

    // A 32-bit little-endian signed integer. None when it did not arrive within the time-out
    // or the deadline, or the server is stopping: the caller then ends silently. A pipe that
    // closes or fails before the whole integer arrived is a platform error (reported).
    std::optional<std::int32_t> ReadInt32();

    // Exactly `count` bytes into `out`. False when fewer arrive (closed, timed out, past the
    // deadline, stopping): a short field. Throws a platform error on a socket failure.
    bool ReadBytes(std::size_t count, SecureBytes& out);

    // Writes all of `data`. False when the server is stopping; throws a platform error when the
    // client is gone or does not read within the time-out.
    bool Write(ByteView data);

    // Writes the last message of the connection whole: a stop does not cut it. Throws like Write.
    void WriteFinal(ByteView data);

private:
    // The bound of the next read: the read time-out, or less when the deadline is nearer.
    std::chrono::milliseconds NextReadBound() const;

    platform::PipeConnection& connection_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    std::chrono::steady_clock::time_point readDeadline_;
};

}  // namespace zentrika::server
