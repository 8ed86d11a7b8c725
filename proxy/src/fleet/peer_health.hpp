#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace inflight::proxy::fleet {

/// How long a peer stays down after a failure: the first interval, doubled for each failed
/// trial in a row up to the bound.
struct RetrySettings {
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds max_retry{10'000};
};

/// The health of one peer, learnt from the requests forwarded to it and from probes.
///
/// A failure (refused, timed out, or a 5xx the peer made itself) marks the peer down for a retry
/// interval that doubles with each failure in a row, from `first_retry` up to `max_retry`. Once
/// the interval has passed, one caller is let through as a trial (the fleet sends a probe) while
/// requests still treat the peer as down; its success brings the peer back, its failure starts a
/// longer interval. So a dead peer costs one failed probe per interval, no client's request, and
/// a peer that restarts is back within `max_retry`. Safe from any thread.
class PeerHealth {
public:
    using Clock = std::chrono::steady_clock;

    using Settings = RetrySettings;

    explicit PeerHealth(Settings settings = {}) : settings_(settings) {}

    /// Whether a trial may go to the peer now: always while it is up; while it is down and its
    /// interval has passed, the first caller gets true (it carries the trial) and the rest false
    /// until its outcome.
    bool admit(Clock::time_point now);

    /// The outcome of a request that `admit` let through.
    void succeeded();
    void failed(Clock::time_point now);

    /// Whether the peer counts as up: requests go to it only then, never as a trial.
    bool up() const;

    /// How many times the peer went from up to down.
    std::uint64_t times_down() const;

private:
    // The states of a peer, as `state_` holds them.
    enum class State {
        up,      // every request goes to it
        down,    // none goes to it before `retry_at_`
        trying,  // one trial request is out; the others stay away until it ends
    };

    Settings settings_;
    mutable std::mutex mutex_;
    State state_ = State::up;                // guarded by mutex_
    Clock::time_point retry_at_{};           // guarded by mutex_; meaningful when down
    std::chrono::milliseconds interval_{0};  // guarded by mutex_; the last interval set
    std::uint64_t times_down_ = 0;           // guarded by mutex_
};

}  // namespace inflight::proxy::fleet
