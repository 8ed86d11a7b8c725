#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace inflight::proxy {

/// The back-off after a server's failures, and the checks in a row that change its state.
struct ServerHealthSettings {
    std::chrono::milliseconds first_backoff{1'000};
    std::chrono::milliseconds max_backoff{30'000};
    unsigned rise = 2;
    unsigned fall = 3;
};

/// How one origin server is judged, from the exchanges sent to it (passive) and from the
/// checks made of it (active). Not thread-safe: its owner locks.
///
/// Passive: a failure (refused, a connect time-out, a reset before any answer) takes the server
/// out of use for `first_backoff`, doubled for each further failure in a row up to
/// `max_backoff`; an answer brings the count back to zero. Active: `fall` failed checks in a row
/// take the server down, `rise` passed checks in a row bring it back up; a server starts up.
class ServerHealth {
public:
    using Clock = std::chrono::steady_clock;

    using Settings = ServerHealthSettings;

    explicit ServerHealth(Settings settings = {}) : settings_(settings) {}

    /// New thresholds and back-offs; `checked_actively` false (no checks any more) brings a
    /// server that the checks held down back up, since nothing else would.
    void configure(Settings settings, bool checked_actively) noexcept {
        settings_ = settings;
        if (checked_actively) return;
        up_ = true;
        passed_checks_ = 0;
        failed_checks_ = 0;
    }

    /// Whether a request may go to the server at `now`.
    bool usable(Clock::time_point now) const noexcept { return up_ && now >= out_until_; }

    /// Whether the active checks hold it up (always, without checks).
    bool up() const noexcept { return up_; }

    /// An exchange with the server failed at `now` in a way that says it is unreachable.
    void failed(Clock::time_point now) noexcept {
        auto backoff = settings_.first_backoff;
        for (unsigned i = 0; i < failures_ && backoff < settings_.max_backoff; ++i) backoff *= 2;
        out_until_ = now + std::min(backoff, settings_.max_backoff);
        ++failures_;
    }

    /// An exchange got an answer.
    void answered() noexcept { failures_ = 0; }

    /// A health check passed (`ok`) or failed. True when it changed `up()`.
    bool checked(bool ok) noexcept {
        if (ok) {
            failed_checks_ = 0;
            if (up_ || ++passed_checks_ < settings_.rise) return false;
            up_ = true;
            // Back with a clean slate: its passive back-off ends with it.
            failures_ = 0;
            out_until_ = {};
            return true;
        }
        passed_checks_ = 0;
        if (!up_ || ++failed_checks_ < settings_.fall) return false;
        up_ = false;
        return true;
    }

private:
    Settings settings_;
    bool up_ = true;                 // by the active checks
    unsigned passed_checks_ = 0;     // in a row, while down
    unsigned failed_checks_ = 0;     // in a row, while up
    unsigned failures_ = 0;          // passive failures in a row
    Clock::time_point out_until_{};  // out of use until then, after a passive failure
};

}  // namespace inflight::proxy
