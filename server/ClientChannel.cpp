#include "server/ClientChannel.h"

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

std::optional<std::int32_t> ClientChannel::ReadInt32() {
    std::uint8_t raw[4];
    switch (connection_.ReadExact(raw, readTimeout_)) {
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
    const platform::IoStatus status = connection_.ReadExact(out, readTimeout_);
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

}  // namespace zentrika::server
