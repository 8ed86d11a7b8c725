#pragma once

#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "inflight/map/map_stats.hpp"
#include "inflight/map/role.hpp"

namespace inflight::asio::detail {

template <class Outcome>
class Flight;

// One caller waiting on a flight. It completes exactly once: with the flight's outcome, with
// the error that refused its call, or with operation_aborted when the caller cancels it. Which of
// these happens is decided under the flight's lock, by whoever takes it out of the flight first.
template <class Outcome>
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;

    // Completes the caller on its own executor, never inline in this call when `defer` is set.
    // No lock may be held: the caller's handler may run inline (a dispatch on its own thread)
    // and call the map again. An empty `outcome` goes with a non-null `error`.
    virtual void complete(std::exception_ptr error, std::optional<Outcome> outcome, bool defer) = 0;
    // Calls the caller's handler with `error` here, on this thread: the last resort when its
    // executor refuses even the work of handing that exception over. No lock may be held.
    virtual void complete_here(std::exception_ptr error) = 0;

    // Whether this caller started the fetch or joined it; set when it is registered.
    void set_role(Role role) noexcept { role_ = role; }
    Role role() const noexcept { return role_; }
    // True once the caller's handler has been called: a later exception is the handler's own.
    bool handler_called() const noexcept { return handler_called_; }

protected:
    // Takes this waiter out of its flight, if it is still in one, and completes it with `error`
    // on its executor. A waiter already taken out (the flight finished first) is left alone.
    void withdraw(std::exception_ptr error) {
        std::shared_ptr<Flight<Outcome>> flight = flight_.lock();
        if (flight && flight->remove(*this)) complete(std::move(error), std::nullopt, true);
    }
    // Set on the handler's executor, just before the handler is called.
    void note_handler_called() noexcept { handler_called_ = true; }

private:
    friend class Flight<Outcome>;

    Role role_ = Role::started;
    bool handler_called_ = false;

    // Set by Flight::add before the call that registers this waiter returns; read by a
    // cancellation, which Asio orders after that call.
    std::weak_ptr<Flight<Outcome>> flight_;
    // Where this waiter stands in its flight's list; both guarded by the flight's lock.
    typename std::list<std::shared_ptr<Waiter>>::iterator position_;
    bool registered_ = false;
};

// One fetch held in the map and the callers waiting on it. The map's entry holds the flight until
// its fetch ends; then the flight hands the outcome to every waiter registered by that moment.
// Registration happens under the map's lock, and the fetch's end first removes the entry under
// that same lock, so no caller can join a flight that has finished (lock order: map, then flight).
template <class Outcome>
class Flight : public std::enable_shared_from_this<Flight<Outcome>> {
public:
    explicit Flight(std::shared_ptr<inflight::detail::MapCounters> counters)
        : counters_(std::move(counters)) {}
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // Registers `waiter`. Precondition: the flight is still held in the map (the caller holds the
    // map's lock and found it there), so it has not finished.
    void add(std::shared_ptr<Waiter<Outcome>> waiter) {
        std::lock_guard lock(mutex_);
        waiter->flight_ = this->weak_from_this();
        Waiter<Outcome>& registered = *waiter;
        registered.position_ = waiters_.insert(waiters_.end(), std::move(waiter));
        registered.registered_ = true;
    }

    // Takes `waiter` out; false when the flight has finished and already took it.
    bool remove(Waiter<Outcome>& waiter) {
        std::shared_ptr<Waiter<Outcome>> removed;  // released after the lock
        std::lock_guard lock(mutex_);
        if (!waiter.registered_) return false;
        waiter.registered_ = false;
        removed = std::move(*waiter.position_);
        waiters_.erase(waiter.position_);
        counters_->bump(counters_->left_early);
        return true;
    }

    // Hands the fetch's end to every waiter registered now: the exception, or a copy of the
    // outcome (the last waiter takes the outcome itself). Only the first call does anything, and
    // says so. `defer` when the end may be inside an initiating call (see Waiter::complete).
    // Precondition: the entry is out of the map, so nobody registers any more.
    //
    // Every waiter completes exactly once, whatever handing it over does: when that throws (the
    // value's copy, an allocation, a post) before the caller's handler ran, that caller
    // completes with the exception instead, and the others are served all the same; if its
    // executor refuses that too, its handler is called with the exception on this thread. An
    // exception from a handler that ran inline is rethrown once every waiter is served.
    bool finish(std::exception_ptr error, std::optional<Outcome> outcome, bool defer = false) {
        std::list<std::shared_ptr<Waiter<Outcome>>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            waiters.swap(waiters_);
            for (auto& waiter : waiters) waiter->registered_ = false;
        }
        std::exception_ptr from_handler;
        while (!waiters.empty()) {
            std::shared_ptr<Waiter<Outcome>> waiter = std::move(waiters.front());
            waiters.pop_front();
            try {
                if (error) {
                    waiter->complete(error, std::nullopt, defer);
                } else if (waiters.empty()) {
                    waiter->complete(nullptr, std::move(outcome), defer);
                } else {
                    waiter->complete(nullptr, outcome, defer);
                }
            } catch (...) {
                if (waiter->handler_called()) {
                    if (!from_handler) from_handler = std::current_exception();
                    continue;
                }
                try {
                    waiter->complete(std::current_exception(), std::nullopt, defer);
                } catch (...) {
                    if (waiter->handler_called()) {
                        if (!from_handler) from_handler = std::current_exception();
                        continue;
                    }
                    // Not even the exception could be handed over (its executor refuses the
                    // work): the handler gets it here rather than never. Inside an initiating
                    // call (defer) no handler may run: the exception goes up to that call.
                    if (defer) {
                        if (!from_handler) from_handler = std::current_exception();
                        continue;
                    }
                    try {
                        waiter->complete_here(std::current_exception());
                    } catch (...) {
                        if (!from_handler) from_handler = std::current_exception();
                    }
                }
            }
        }
        if (from_handler) std::rethrow_exception(from_handler);
        return true;
    }

    inflight::detail::MapCounters& counters() noexcept { return *counters_; }

private:
    const std::shared_ptr<inflight::detail::MapCounters> counters_;  // the map's, which may go
    std::mutex mutex_;
    std::list<std::shared_ptr<Waiter<Outcome>>> waiters_;  // guarded by mutex_
    bool finished_ = false;                                // guarded by mutex_
};

}  // namespace inflight::asio::detail
