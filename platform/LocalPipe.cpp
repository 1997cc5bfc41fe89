#include "platform/LocalPipe.h"

namespace zentrika::platform {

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
    if (!peer || *peer != CurrentUserId()) return std::nullopt;
    return connection;
}

}  // namespace zentrika::platform
