#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace inflight::proxy {

/// A connection's one deadline: when its current step (the wait for a request, the request, the
/// wait for its answer) must end. Moving the deadline later costs no timer operation: the timer
/// stays armed at the earliest deadline it was given and, when it fires early, re-arms itself
/// for the deadline of the moment. So a keep-alive connection arms its timer about once per
/// time-out, not once per request. When the deadline passes, `on_expiry` runs, on the timer's
/// executor (the connection's loop, where every call to this object must come from).
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
        : timer_(executor), on_expiry_(std::move(on_expiry)) {}

    /// The object this deadline is a member of, once it is shared: a timer handler that finds it
    /// gone does nothing. Before the first `set`.
    void owned_by(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    /// The current step ends by `at`; `Clock::time_point::max()` for never.
    void set(Clock::time_point at) {
        at_ = at;
        expired_ = false;
        if (at == Clock::time_point::max() || (armed_ && timer_.expiry() <= at)) return;
        arm(at);
    }
    Clock::time_point at() const noexcept { return at_; }
    /// The deadline of the current step passed (`on_expiry` ran).
    bool expired() const noexcept { return expired_; }
    /// No more expiries: the connection ends.
    void stop() {
        ++generation_;
        armed_ = false;
        timer_.cancel();
    }

private:
    void arm(Clock::time_point at) {
        // A wait in progress is cancelled; its handler sees a newer generation and does nothing.
        timer_.expires_at(at);
        armed_ = true;
        timer_.async_wait([this, owner = owner_,
                           generation = ++generation_](const boost::system::error_code& ec) {
            const auto alive = owner.lock();
            if (!alive || generation != generation_) return;
            armed_ = false;
            if (ec) return;
            if (Clock::now() < at_) {
                if (at_ != Clock::time_point::max()) arm(at_);
                return;
            }
            expired_ = true;
            on_expiry_();
        });
    }

    boost::asio::steady_timer timer_;
    std::weak_ptr<void> owner_;
    std::function<void()> on_expiry_;
    Clock::time_point at_ = Clock::time_point::max();
    std::uint64_t generation_ = 0;  // of the timer's current wait
    bool armed_ = false;            // a wait of this generation is pending
    bool expired_ = false;
};

}  // namespace inflight::proxy
