#include "ksp/Bridge.h"

#include <cstdlib>
#include <cstring>

#include "platform/TextCodec.h"
#include "platform/cng/StatusNames.h"

namespace zentrika::ksp {

bool TraceEnabled() noexcept {
    // Read once: the host's environment does not change what an entry costs afterwards.
    static const bool enabled = [] {
        const char* value = std::getenv(kTraceVariable);
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void EntryTrace::Key(const char16_t* name) {
    if (TraceEnabled() && name != nullptr) Subject("key=", platform::Utf16ToUtf8(name));
}

void EntryTrace::Finish(SECURITY_STATUS status) noexcept {
    if (!TraceEnabled()) return;
    try {
        Write(cng::DescribeSecurityStatus(status));
    } catch (...) {
        // A trace line that cannot be made is left out.
    }
}

}  // namespace zentrika::ksp
