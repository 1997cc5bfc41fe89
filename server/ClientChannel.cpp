/*
 * Serves one client's bytes through a buffer. Fill asks Buffer for enough bytes, and Take copies
 * them out and advances consumed_. Buffer drops bytes already handed out and reads more, within a
 * bound that NextReadBound derives from the read time-out and the request deadline. Write and
 * WriteFinal turn the pipe's status into a result or a platform error through ThrowIo.
 */
#include "server/ClientChannel.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/Error.h"

namespace zentrika::server {
namespace {

[[noreturn]] void ThrowIo(platform::IoStatus status, const char* what) {
    // Closed maps to ECONNRESET, TimedOut to ETIMEDOUT, and any other status to EIO.
    const int code = status == platform::IoStatus::Closed     ? ECONNRESET
                     : status == platform::IoStatus::TimedOut ? ETIMEDOUT
                                                              : EIO;
    throw Error::Platform(
        std::string("The pipe ") + platform::IoStatusName(status) + " while " + what, code);
}

}  // namespace

std::chrono::milliseconds ClientChannel::NextReadBound() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        readDeadline_ - std::chrono::steady_clock::now());
    // With a 5000 ms time-out and 1200 ms left before the deadline, the bound is 1200 ms. Once the
    // deadline has passed it is 0.
    return std::clamp(left, std::chrono::milliseconds(0), readTimeout_);
}

platform::IoStatus ClientChannel::Buffer(std::size_t count) {
    // A read asks for at least this much, so that a request sent in one go is read in one go.
    constexpr std::size_t kReadChunk = 4096;
    if (buffer_.size() - consumed_ >= count) return platform::IoStatus::Ok;
    // Compaction happens only when more bytes must be read, so bytes already handed out go before
    // the buffer grows.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    // One deadline covers the whole field, so several partial reads together stay within a single
    // bound.
    const auto fieldDeadline = std::chrono::steady_clock::now() + NextReadBound();
    while (buffer_.size() < count) {
        const std::size_t held = buffer_.size();
        // Growth is at least one chunk. With 10 bytes held and 24 needed, the buffer grows to
        // 4106. Bytes read beyond the field stay buffered for the next fields.
        buffer_.resize(held + std::max(count - held, kReadChunk));
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       fieldDeadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        std::size_t received = 0;
        const platform::IoStatus status =
            connection_.ReadSome(std::span(buffer_).subspan(held), left, received);
        // Shrinking back to what arrived keeps the unfilled tail from counting as data, even when
        // the read failed.
        buffer_.resize(held + received);
        if (status != platform::IoStatus::Ok) return status;
    }
    return platform::IoStatus::Ok;
}

void ClientChannel::Take(std::span<std::uint8_t> out) {
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
    // Buffer must have returned Ok for out.size() just before this copy.
    std::copy(from, from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    consumed_ += out.size();
}

bool ClientChannel::Fill(std::span<std::uint8_t> out, Part part) {
    const platform::IoStatus status = Buffer(out.size());
    switch (status) {
        case platform::IoStatus::Ok:
            Take(out);
            return true;
        case platform::IoStatus::TimedOut:
        case platform::IoStatus::Cancelled:
            return false;
        case platform::IoStatus::Closed:
            if (part == Part::Bytes) return false;
            throw Error::Platform("The client closed the pipe before a whole field arrived",
                                  ECONNRESET);
        case platform::IoStatus::Failed:
            break;
    }
    // The Failed case breaks out of the switch to this throw.
    ThrowIo(platform::IoStatus::Failed, "reading a field");
}

bool ClientChannel::Write(ByteView data) {
    const platform::IoStatus status = connection_.WriteAll(data, writeTimeout_);
    if (status == platform::IoStatus::Ok) return true;
    if (status == platform::IoStatus::Cancelled) return false;
    ThrowIo(status, "writing to the client");
}

void ClientChannel::WriteFinal(ByteView data) {
    // This write is not cut short by a stop, unlike Write; any status but Ok throws.
    const platform::IoStatus status = connection_.WriteAllUncancelled(data, writeTimeout_);
    if (status != platform::IoStatus::Ok) ThrowIo(status, "writing to the client");
}

}  // namespace zentrika::server
