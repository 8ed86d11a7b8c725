#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <concepts>
#include <optional>
#include <stop_token>
#include <utility>

#include "inflight/runtime/detail/clock_math.hpp"
#include "inflight/runtime/detail/ref.hpp"
#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/detail/timer_heap.hpp"
#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// How a wait with a deadline or a stop token ended.
enum class WaitEnd : unsigned char {
    none,      // it has not ended, or the outcome was ready without a wait
    outcome,   // the outcome arrived first
    deadline,  // the deadline passed first
    stop,      // a stop was requested first
};

// What taking a registration back found.
enum class Withdrawal : unsigned char {
    taken_back,      // it was registered still: no wake will come
    outcome_coming,  // too late: the outcome is in, and its wake is on its way
    wake_coming,     // a wake is on its way that brings no outcome (a lost fetch's retry, which
                     // then only delivers the wake): the limit stands
};

// What such a wait needs from the thing it waits on: registering for its outcome (false: the
// outcome is ready, do not suspend), and taking the registration back (a Withdrawal, or a bool:
// true for taken_back, false for outcome_coming).
template <class S>
concept WithdrawableWait = requires(S& source, Resumable arrival) {
    { source.suspend(arrival) } -> std::same_as<bool>;
    { source.withdraw() }
    noexcept;
};

// The deadline and the stop token of one waiter, raced against the outcome it waits for.
//
// Each of the three may wake the waiter; each wake arrives, on the waiter's own runtime, at an
// arrival object of this wait rather than at the waiter. The first arrival decides how the wait
// ended and takes the other two back; a limit that arrives when the outcome is in already, its
// wake still queued, yields to the outcome, while one that arrives before a queued wake that
// brings no outcome (Withdrawal::wake_coming) stands. One that cannot be taken back (its wake is
// already queued) is waited for, so that nothing is left that could resume the waiter, or touch
// this object, after the waiter has gone on. So exactly one of them wins, and the waiter is resumed
// once.
//
// A stop requested on another thread queues the stop's wake on the waiter's runtime (through the
// scheduler's remote queue); the waiter is never resumed on the requesting thread.
//
// Movable until it suspends; then it stays where it is until it is resumed or destroyed.
class LimitedWait {
public:
    LimitedWait() noexcept = default;
    LimitedWait(LimitedWait&& other) noexcept
        : deadline_(other.deadline_), timeout_(other.timeout_), stop_(std::move(other.stop_)) {
        assert(other.armed_ == 0 && "a suspended wait stays where it is");
    }
    LimitedWait& operator=(LimitedWait&&) = delete;
    ~LimitedWait() {
        // A destroyed waiter withdraws: the stop callback is gone once reset returns, even if it
        // was running on another thread.
        stop_callback_.reset();
        if (scheduler_) scheduler_->cancel_timer(timer_);
    }

    // The earliest of the limits given wins.
    void set_deadline(Clock::time_point deadline) noexcept {
        deadline_ = std::min(deadline_, deadline);
    }
    void set_timeout(Clock::duration timeout) noexcept { timeout_ = std::min(timeout_, timeout); }
    void set_stop(std::stop_token token) noexcept { stop_ = std::move(token); }

    // At the start of the wait, before anything is looked up: fixes a timeout into a deadline
    // and checks that the runtime has a timer for it (std::logic_error otherwise). True when a
    // stop was requested already: the wait must not start, and has ended with WaitEnd::stop.
    bool begin() {
        if (stop_.stop_requested()) {
            end_ = WaitEnd::stop;
            return true;
        }
        if (timeout_ != Clock::duration::max()) {
            deadline_ = std::min(deadline_, saturating_deadline(Clock::now(), timeout_));
        }
        if (deadline_ != Clock::time_point::max()) {
            timer_scheduler_ = &Scheduler::current_with("a deadline", &Scheduler::time_enabled,
                                                        "timer", "enable_time()");
        }
        return false;
    }

    // Registers at `source` and arms the limits; false when the outcome is ready and `awaiter`
    // must not suspend. Precondition: begin() returned false, on this thread.
    template <WithdrawableWait S>
    bool suspend(S& source, Resumable awaiter) {
        source_ = &source;
        withdraw_ = [](void* s) noexcept {
            if constexpr (std::same_as<decltype(static_cast<S*>(s)->withdraw()), bool>) {
                return static_cast<S*>(s)->withdraw() ? Withdrawal::taken_back
                                                      : Withdrawal::outcome_coming;
            } else {
                return static_cast<S*>(s)->withdraw();
            }
        };
        outcome_arrival_.owner = this;
        if (!source.suspend(outcome_arrival_)) return false;
        awaiter_ = awaiter;
        armed_ = bit(WaitEnd::outcome);
        if (timer_scheduler_) {
            deadline_arrival_.owner = this;
            timer_.target = WakeTarget::capture(deadline_arrival_);
            timer_scheduler_->add_timer(timer_, deadline_);
            scheduler_ = Ref<Scheduler>::share(timer_scheduler_);
            armed_ |= bit(WaitEnd::deadline);
        }
        if (stop_.stop_possible()) {
            stop_arrival_.owner = this;
            stop_target_ = WakeTarget::capture(stop_arrival_);
            armed_ |= bit(WaitEnd::stop);
            // A stop requested meanwhile runs the callback here, which queues its wake.
            stop_callback_.emplace(stop_, OnStop{this});
        }
        return true;
    }

    WaitEnd end() const noexcept { return end_; }

private:
    template <WaitEnd Which>
    struct Arrival final : Continuation {
        LimitedWait* owner = nullptr;
        void resume() noexcept override { owner->arrive(Which); }
    };

    // Runs on the requesting thread: hands the stop over to the waiter's runtime.
    struct OnStop {
        LimitedWait* wait;
        void operator()() const noexcept {
            wait->stop_fired_.store(true, std::memory_order_release);
            wait->stop_target_.wake();
        }
    };

    static constexpr unsigned char bit(WaitEnd which) noexcept {
        return static_cast<unsigned char>(1U << static_cast<unsigned>(which));
    }

    // On the waiter's runtime, once per armed limit or outcome that was not taken back.
    void arrive(WaitEnd which) noexcept {
        armed_ &= static_cast<unsigned char>(~bit(which));
        if (end_ == WaitEnd::none) {
            end_ = which;
            take_back_all_but(which);
        }
        if (armed_ != 0) return;  // a wake that could not be taken back is still to come
        scheduler_ = {};
        awaiter_.resume();  // may destroy this object: nothing is touched afterwards
    }

    void take_back_all_but(WaitEnd which) noexcept {
        if (which != WaitEnd::outcome && (armed_ & bit(WaitEnd::outcome))) {
            switch (withdraw_(source_)) {
                case Withdrawal::taken_back:
                    armed_ &= static_cast<unsigned char>(~bit(WaitEnd::outcome));
                    break;
                case Withdrawal::outcome_coming:
                    end_ = WaitEnd::outcome;  // it is in already, and its wake is on its way
                    break;
                case Withdrawal::wake_coming:
                    break;  // the limit wins; its wake is still waited for
            }
        }
        if (which != WaitEnd::deadline && (armed_ & bit(WaitEnd::deadline)) &&
            scheduler_->cancel_timer(timer_)) {
            armed_ &= static_cast<unsigned char>(~bit(WaitEnd::deadline));
        }
        if (which != WaitEnd::stop && (armed_ & bit(WaitEnd::stop))) {
            stop_callback_.reset();  // waits for a callback running on another thread
            if (!stop_fired_.load(std::memory_order_acquire)) {
                armed_ &= static_cast<unsigned char>(~bit(WaitEnd::stop));
            }
        }
    }

    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::duration timeout_ = Clock::duration::max();
    std::stop_token stop_;
    Scheduler* timer_scheduler_ = nullptr;  // set by begin() when there is a deadline

    WaitEnd end_ = WaitEnd::none;
    unsigned char armed_ = 0;  // the wakes that may still arrive, one bit per WaitEnd
    std::atomic<bool> stop_fired_{false};
    Resumable awaiter_;
    void* source_ = nullptr;
    Withdrawal (*withdraw_)(void*) noexcept = nullptr;
    Arrival<WaitEnd::outcome> outcome_arrival_;
    Arrival<WaitEnd::deadline> deadline_arrival_;
    Arrival<WaitEnd::stop> stop_arrival_;
    Ref<Scheduler> scheduler_;  // holds the timer's scheduler while the timer may be queued
    TimerEntry timer_;
    WakeTarget stop_target_;
    std::optional<std::stop_callback<OnStop>> stop_callback_;
};

}  // namespace inflight::runtime::detail
