#pragma once

// The result of a window that completes exactly once (load, cancel, or the window closed or
// destroyed, whichever comes first); later attempts have no effect. A coroutine awaits Future().

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <memory>
#include <utility>

namespace zentrika::ui {

template <class T>
class OneShotResult {
public:
    OneShotResult() : state_(std::make_shared<State>()) { state_->promise.start(); }

    // True when this call completed it.
    bool Complete(T value) { return state_->Complete(std::move(value)); }
    bool IsCompleted() const { return state_->done; }
    QFuture<T> Future() const { return state_->promise.future(); }
    // Completes with `value` when `owner` is destroyed before anything else completed it.
    void CompleteWhenDestroyed(QObject* owner, T value) {
        QObject::connect(owner, &QObject::destroyed, owner,
                         [state = state_, value = std::move(value)] { state->Complete(value); });
    }

private:
    struct State {
        QPromise<T> promise;
        bool done = false;
        bool Complete(T value) {
            if (done) return false;
            done = true;
            promise.addResult(std::move(value));
            promise.finish();
            return true;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace zentrika::ui
