/*
 * Holds the parts of the local pipe that do not depend on the system: the text of each IoStatus, a
 * client connect that keeps only servers running as the current user, and PipeConnection's
 * construction and move, which rely on each system's Close.
 */
#include "platform/LocalPipe.h"

#include <utility>

namespace zentrika::platform {

// "unknown" is reached only for a value outside the five enumerators, such as one cast from an
// integer.
const char* IoStatusName(IoStatus status) {
    switch (status) {
        case IoStatus::Ok: return "ok";
        case IoStatus::Closed: return "closed";
        case IoStatus::TimedOut: return "timed out";
        case IoStatus::Cancelled: return "cancelled";
        case IoStatus::Failed: return "failed";
    }
    return "unknown";
}

std::optional<PipeConnection> ConnectToOwnServer(std::string_view name) {
    std::optional<PipeConnection> connection = ConnectPipe(name);
    if (!connection) return std::nullopt;
    // Anyone else listening on the name gets nothing.
    const std::optional<UserId> peer = connection->PeerUser();
    // Returning none destroys the optional connection, which closes it.
    if (!peer || *peer != CurrentUserId()) return std::nullopt;
    return connection;
}

// ---- PipeConnection: the same lifetime on every system; each face closes its own handle ----

PipeConnection::PipeConnection(NativePipeHandle handle, NativePipeHandle cancel)
    : fd_(handle), cancelFd_(cancel) {}

PipeConnection::~PipeConnection() { Close(); }

// The source is left holding -1, so its destructor's Close does nothing.
PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), cancelFd_(std::exchange(other.cancelFd_, -1)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    // Self-move is skipped, because Close would otherwise shut the handle before it is taken back,
    // leaving -1.
    if (this != &other) {
        // Releases this object's own handle before taking the other one. cancelFd_ is not owned
        // and is only overwritten.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        cancelFd_ = std::exchange(other.cancelFd_, -1);
    }
    return *this;
}

}  // namespace zentrika::platform
