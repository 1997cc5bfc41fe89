#pragma once

// A small multicast event for the view models, which are plain C++ and must be testable without
// a display. Handlers run synchronously, in subscription order, on the thread that raises the
// event. A Subscription ends its handler's registration when it is destroyed, so a window that
// dies before its view model (or a coroutine that keeps a view model alive after its dialog
// closed) never calls into freed memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zentrika::ui {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
    ~Subscription() { Reset(); }
    Subscription(Subscription&& other) noexcept : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            Reset();
            unsubscribe_ = std::exchange(other.unsubscribe_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void Reset() {
        if (unsubscribe_) std::exchange(unsubscribe_, {})();
    }

private:
    std::function<void()> unsubscribe_;
};

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Safe against concurrent subscriptions; the returned object removes the handler.
    [[nodiscard]] Subscription Subscribe(Handler handler) {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t id = ++state_->nextId;
        state_->handlers.emplace_back(id, std::make_shared<Handler>(std::move(handler)));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                std::erase_if(state->handlers, [id](const auto& entry) { return entry.first == id; });
            }
        });
    }

    bool HasSubscribers() const {
        std::lock_guard lock(state_->mutex);
        return !state_->handlers.empty();
    }

    // Calls a snapshot of the handlers, so a handler may subscribe or unsubscribe. A handler that
    // was removed by an earlier handler of the same raise is skipped.
    void Raise(Args... args) const {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            snapshot = state_->handlers;
        }
        for (const auto& [id, handler] : snapshot) {
            if (!IsSubscribed(id)) continue;
            (*handler)(args...);
        }
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::uint64_t nextId = 0;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> handlers;
    };

    bool IsSubscribed(std::uint64_t id) const {
        std::lock_guard lock(state_->mutex);
        for (const auto& entry : state_->handlers)
            if (entry.first == id) return true;
        return false;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zentrika::ui
