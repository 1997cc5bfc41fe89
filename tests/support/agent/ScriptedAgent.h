#pragma once

// An agent as a script, in place of the pipe: for each message type, the answers to give in
// order, as the pipe codec's client call would give them (protocol::CallResult). A request
// without an answer left is recorded and answered as a broken exchange, so the recorded
// requests show it. Its Exchange() goes into a library linked into the test (the PKCS#11
// module's SetAgentExchange, the provider's SetAgentExchange).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SecureBuffer.h"
#include "protocol/AgentClient.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"
#include "protocol/Protocol.h"

namespace zentrika::test {

// The agent's success answer with `payload`.
inline protocol::CallResult Answered(ByteView payload) {
    protocol::CallResult result;
    result.outcome = protocol::CallOutcome::Answered;
    result.payload = ToSecure(payload);
    return result;
}

// No answer: the agent unreachable, the secret unavailable, the exchange broken, no memory.
inline protocol::CallResult Failed(protocol::CallOutcome outcome) {
    protocol::CallResult result;
    result.outcome = outcome;
    return result;
}

// The agent's error answer with `code`.
inline protocol::CallResult Refused(protocol::ErrorCode code) {
    protocol::CallResult result;
    result.outcome = protocol::CallOutcome::AgentError;
    result.status = protocol::kStatusError;
    result.payload = ToSecure(protocol::EncodeErrorPayload(static_cast<std::int32_t>(code),
                                                           protocol::kOperationFailedMessage));
    return result;
}

// An error answer whose payload says more than it holds.
inline protocol::CallResult RefusedDamaged() {
    protocol::CallResult result;
    result.outcome = protocol::CallOutcome::AgentError;
    result.status = protocol::kStatusError;
    result.payload = {0xe9, 0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 'x'};
    return result;
}

class ScriptedAgent {
public:
    using Answer = std::function<protocol::CallResult()>;
    struct Request {
        protocol::MessageType type;
        Bytes payload;
    };

    ScriptedAgent() : state_(std::make_shared<State>()) {}

    void Script(protocol::MessageType type, std::vector<protocol::CallResult> answers) {
        for (auto& answer : answers) Script(type, [answer] { return answer; });
    }
    void Script(protocol::MessageType type, Answer answer) {
        std::lock_guard guard(state_->mutex);
        state_->answers[type].push_back(std::move(answer));
    }

    protocol::AgentExchange Exchange() const {
        return [state = state_](std::uint32_t type, ByteView payload) {
            Answer answer;
            {
                std::lock_guard guard(state->mutex);
                const auto messageType = static_cast<protocol::MessageType>(type);
                state->requests.push_back({messageType, ToBytes(payload)});
                auto& queue = state->answers[messageType];
                if (queue.empty()) return Failed(protocol::CallOutcome::Broken);
                answer = std::move(queue.front());
                queue.pop_front();
            }
            return answer();
        };
    }

    std::vector<Request> Requests() const {
        std::lock_guard guard(state_->mutex);
        return state_->requests;
    }
    std::vector<protocol::MessageType> RequestTypes() const {
        std::vector<protocol::MessageType> types;
        for (const auto& request : Requests()) types.push_back(request.type);
        return types;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<protocol::MessageType, std::deque<Answer>> answers;
        std::vector<Request> requests;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zentrika::test
