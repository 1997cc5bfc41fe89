#include "server/ClientChannel.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/Endian.h"
#include "platform/Error.h"

namespace zentrika::server {
namespace {

[[noreturn]] void ThrowIo(platform::IoStatus status, const char* what) {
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
    return std::clamp(left, std::chrono::milliseconds(0), readTimeout_);
}

std::optional<std::int32_t> ClientChannel::ReadInt32() {
    std::uint8_t raw[4];
    switch (connection_.ReadExact(raw, NextReadBound())) {
        case platform::IoStatus::Ok:
            return static_cast<std::int32_t>(LoadU32LE(raw));
        case platform::IoStatus::TimedOut:
        case platform::IoStatus::Cancelled:
            return std::nullopt;
        case platform::IoStatus::Closed:
            throw Error::Platform("The client closed the pipe before a whole field arrived",
                                  ECONNRESET);
        case platform::IoStatus::Failed:
            break;
    }
    ThrowIo(platform::IoStatus::Failed, "reading a field");
}

bool ClientChannel::ReadBytes(std::size_t count, SecureBytes& out) {
    out.assign(count, 0);
    const platform::IoStatus status = connection_.ReadExact(out, NextReadBound());
    if (status == platform::IoStatus::Ok) return true;
    if (status == platform::IoStatus::Failed) ThrowIo(status, "reading a field");
    return false;
}

bool ClientChannel::Write(ByteView data) {
    const platform::IoStatus status = connection_.WriteAll(data, writeTimeout_);
    if (status == platform::IoStatus::Ok) return true;
    if (status == platform::IoStatus::Cancelled) return false;
    ThrowIo(status, "writing to the client");
}

void ClientChannel::WriteFinal(ByteView data) {
    const platform::IoStatus status = connection_.WriteAllUncancelled(data, writeTimeout_);
    if (status != platform::IoStatus::Ok) ThrowIo(status, "writing to the client");
}

}  // namespace zentrika::server
