/*
 * Sends one request through protocol::CallAgent and folds the outcome into a RoundTrip. An answer
 * becomes the payload. A broken exchange leaves both fields at their defaults. Running out of
 * memory gives NTE_NO_MEMORY, and any other outcome gives NTE_INTERNAL_ERROR.
 */
#include "ksp/PipeClient.h"

#include <new>

#include "protocol/PipeCall.h"

namespace zentrika::ksp {

RoundTrip PipeRoundTrip(protocol::MessageType type, ByteView payload) noexcept {
    protocol::CallResult call = protocol::CallAgent(static_cast<std::uint32_t>(type), payload);
    RoundTrip trip;
    switch (call.outcome) {
        case protocol::CallOutcome::Answered:
            try {
                // A bad_alloc while filling the optional becomes NTE_NO_MEMORY here, since an
                // exception leaving this noexcept function would end the process.
                trip.payload.emplace(std::move(call.payload));
            } catch (const std::bad_alloc&) {
                trip.result = NTE_NO_MEMORY;
            }
            return trip;
        case protocol::CallOutcome::Broken:
            return trip;
        case protocol::CallOutcome::OutOfMemory:
            trip.result = NTE_NO_MEMORY;
            return trip;
        case protocol::CallOutcome::Unreachable:
        case protocol::CallOutcome::SecretUnavailable:
        case protocol::CallOutcome::AgentError:
            break;
    }
    trip.result = NTE_INTERNAL_ERROR;
    return trip;
}

}  // namespace zentrika::ksp
