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

}  // namespace zentrika::platform
