#pragma once

// Optional timing of the stages of one key operation, for the benchmarks' breakdown. Nothing is
// measured unless a sink is installed; then each timed scope reports its duration to it from
// the thread that ran it. The product never installs a sink.

#include <atomic>
#include <chrono>

namespace zentrika::stage_timing {

enum class Stage {
    KeyOperation,  // a whole signature or decryption inside the agent's key service
    KeyRequest,    // the HTTP request for the certificate's wrapped key
    CompanyKeysRequest,
    Pbkdf2,    // the user's key-encryption key
    RsaSteps,  // RSA imports, OAEP unwraps and the private-key operation itself
    Count
};

using Sink = void (*)(Stage stage, std::chrono::nanoseconds duration);

// Installs (or, with nullptr, removes) the sink. Scopes already running report to the sink
// they saw when they started.
void SetSink(Sink sink) noexcept;
Sink CurrentSink() noexcept;

class ScopedStage {
public:
    explicit ScopedStage(Stage stage) noexcept : stage_(stage), sink_(CurrentSink()) {
        if (sink_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~ScopedStage() {
        if (sink_ != nullptr) sink_(stage_, std::chrono::steady_clock::now() - start_);
    }
    ScopedStage(const ScopedStage&) = delete;
    ScopedStage& operator=(const ScopedStage&) = delete;

private:
    Stage stage_;
    Sink sink_;
    std::chrono::steady_clock::time_point start_{};
};

// Runs `work` inside a scope of `stage` and returns its result.
template <class Work>
decltype(auto) Timed(Stage stage, Work&& work) {
    ScopedStage scope(stage);
    return work();
}

}  // namespace zentrika::stage_timing
