#pragma once

// The bytes of one connected client, as the protocol's field reader (protocol/Framing.h) takes
// them, and the writes to it. Each field read is bounded by the read time-out and, together, by
// the deadline of the whole request. Reads take whatever the client has sent so far into a
// buffer and hand out bytes from it, so a request written in one go costs one read, not one per
// field.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"
#include "protocol/Framing.h"

namespace zentrika::server {

class ClientChannel final : public protocol::FieldSource {
public:
    ClientChannel(platform::PipeConnection& connection, std::chrono::milliseconds readTimeout,
                  std::chrono::milliseconds writeTimeout,
                  std::chrono::steady_clock::time_point readDeadline)
        : connection_(connection),
          readTimeout_(readTimeout),
          writeTimeout_(writeTimeout),
          readDeadline_(readDeadline) {}

    // Exactly out.size() bytes. False when they did not arrive within the time-out or the
    // deadline, or the server is stopping: the caller then ends silently. A pipe that closes
    // inside a length field is a platform error (reported); inside the bytes of a field it is
    // a short field (false). Throws a platform error on a socket failure.
    bool Fill(std::span<std::uint8_t> out, Part part) override;

    // Writes all of `data`. False when the server is stopping; throws a platform error when the
    // client is gone or does not read within the time-out.
    bool Write(ByteView data);

    // Writes the last message of the connection whole: a stop does not cut it. Throws like Write.
    void WriteFinal(ByteView data);

private:
    // The bound of the next read: the read time-out, or less when the deadline is nearer.
    std::chrono::milliseconds NextReadBound() const;
    // Reads until `count` bytes are buffered or the field's time-out passes; `Ok` when they are.
    platform::IoStatus Buffer(std::size_t count);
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
