/*
 * Shares one CancellationState among a source, its tokens and live registrations through
 * shared_ptr, so any of them may outlive the others. Cancel sets the flag once and drains the
 * callback list under the mutex, running each callback unlocked while recording its id and thread.
 * Reset removes its entry and waits on callbackDone while that id runs on another thread. Register
 * checks the flag under the same mutex, so each callback is either queued before the drain or run
 * by the registering thread.
 */
#include "agent/api/Cancellation.h"

#include <atomic>

#include "platform/Error.h"

namespace zentrika::agent {

namespace detail {
struct CancellationState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable callbackDone;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // Ids start at 1, so 0 means both "no registration" and "nothing running".
    std::uint64_t nextId = 1;
    std::uint64_t runningId = 0;  // the callback the cancelling thread runs now
    std::thread::id runningOn;
};
}  // namespace detail

CancellationRegistration::~CancellationRegistration() {
    Reset();
}

// The moved-from registration keeps no state and id 0, so its destructor does nothing.
CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
    if (this != &other) {
        Reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::Reset() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // Erasing first stops a callback that has not run yet from starting after this returns. One
    // that Cancel already took is covered by the wait below.
    std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
    // Wait for the callback to return, unless it is this very thread that runs it.
    state_->callbackDone.wait(lock, [this] {
        // Waiting on the cancelling thread itself would never end, because runningId is reset only
        // after the callback returns.
        return state_->runningId != id_ || state_->runningOn == std::this_thread::get_id();
    });
    lock.unlock();
    state_.reset();
    id_ = 0;
}

bool CancellationToken::IsCancellationRequested() const noexcept {
    return state_ && state_->cancelled.load();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    // A default token has no state: nothing is stored and the callback is never run.
    if (!state_) return {};
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            const std::uint64_t id = state_->nextId++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return CancellationRegistration(state_, id);
        }
    }
    // Runs after the lock is released, so the callback can use the token without deadlocking on
    // the mutex.
    callback();
    return {};
}

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw Error::Cancelled();
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

bool CancellationSource::IsCancellationRequested() const noexcept {
    return state_->cancelled.load();
}

void CancellationSource::Cancel() {
    std::unique_lock lock(state_->mutex);
    // exchange makes every later Cancel return before touching the list.
    if (state_->cancelled.exchange(true)) return;
    // Each callback runs outside the lock; a registration ended meanwhile is skipped, one
    // ended while its callback runs waits for it.
    while (!state_->callbacks.empty()) {
        // The front is taken afresh after each relock, so entries erased by Reset while a callback
        // ran are never run.
        auto [id, callback] = std::move(state_->callbacks.front());
        state_->callbacks.erase(state_->callbacks.begin());
        state_->runningId = id;
        state_->runningOn = std::this_thread::get_id();
        lock.unlock();
        callback();
        lock.lock();
        state_->runningId = 0;
        state_->runningOn = {};
        state_->callbackDone.notify_all();
    }
}

}  // namespace zentrika::agent
