#pragma once

// Cancelling work that waits on the network or on the user's browser. A CancellationSource
// is owned by whoever may end the work (the session service); the work holds a
// CancellationToken, polls it between steps, and registers callbacks that interrupt a
// blocking wait (wake a transfer loop, abandon a redirect wait) at once.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zentrika::agent {

namespace detail {
struct CancellationState;
}

class CancellationToken;

// Ends a registration when it dies. When the callback is running at that moment (on the
// cancelling thread), the destructor waits for it to return, so a callback never outlives
// what it points at.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    ~CancellationRegistration();
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

private:
    friend class CancellationToken;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void Reset() noexcept;

    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// A view of one source, cheap to copy. A default token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool IsCancellationRequested() const noexcept;
    // Runs `callback` once when the source is cancelled: at once, on this thread, when that
    // has happened already; otherwise on the cancelling thread. The callback must not throw
    // and must not end its own registration.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;
    // A cancelled-kind error when the source is cancelled.
    void ThrowIfCancellationRequested() const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> state_;
};

class CancellationSource {
public:
    CancellationSource();
    CancellationToken Token() const { return CancellationToken(state_); }
    // Marks the source cancelled and runs every registered callback. Idempotent; later
    // registrations run at once.
    void Cancel();
    bool IsCancellationRequested() const noexcept;

private:
    std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace zentrika::agent
