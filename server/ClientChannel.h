#pragma once

// Field-by-field reading and writing on one connected client. Each field read is bounded by the
// read time-out and, together, by the deadline of the whole request. A field is used only when
// it arrived whole. Reads take whatever the client has sent so far into a buffer and hand out
// fields from it, so a request written in one go costs one read, not one per field.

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
    // Reads until `count` bytes are buffered or the field's time-out passes; `Ok` when they are.
    platform::IoStatus Fill(std::size_t count);
    // Moves `out.size()` buffered bytes into `out`.
    void Take(std::span<std::uint8_t> out);

    platform::PipeConnection& connection_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    std::chrono::steady_clock::time_point readDeadline_;
    SecureBytes buffer_;    // received, not yet handed out from `consumed_` on
    std::size_t consumed_ = 0;
};

}  // namespace zentrika::server
