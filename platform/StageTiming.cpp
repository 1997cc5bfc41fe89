/*
 * Holds the process-wide sink; release and acquire order let a thread that loads a sink see what
 * was set up before it was stored.
 */
#include "platform/StageTiming.h"

namespace zentrika::stage_timing {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

void SetSink(Sink sink) noexcept {
    g_sink.store(sink, std::memory_order_release);
}
Sink CurrentSink() noexcept {
    return g_sink.load(std::memory_order_acquire);
}

}  // namespace zentrika::stage_timing
