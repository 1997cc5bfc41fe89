#include "ksp/Bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/TextCodec.h"

namespace zentrika::ksp {

void EntryTrace::Key(const char16_t* name) {
    if (TraceEnabled() && name != nullptr) keyName_ = name;
}

bool TraceEnabled() noexcept {
    // Read once: the host's environment does not change what an entry costs afterwards.
    static const bool enabled = [] {
        const char* value = std::getenv(kTraceVariable);
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void WriteTrace(const char* entry, const EntryTrace& trace, SECURITY_STATUS status) noexcept {
    try {
        std::string line = std::string("zentrika-ksp: ") + entry;
        if (!trace.KeyName().empty()) {
            line += " key=\"" + platform::Utf16ToUtf8(trace.KeyName()) + "\"";
        }
        char code[32];
        std::snprintf(code, sizeof code, " -> 0x%08X\n", static_cast<unsigned>(status));
        line += code;
        // One write per line, so that lines of threads running at once do not interleave.
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // A trace line that cannot be made is left out.
    }
}

}  // namespace zentrika::ksp
