#pragma once

#include <stdexcept>
#include <utility>

#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::runtime {

class Builder;

namespace detail {
// Writes `message` to stderr and aborts: for a misuse that a destructor cannot report otherwise.
[[noreturn]] void stop_program(const char* message) noexcept;
}  // namespace detail

/// A single-threaded runtime: a run queue, a timer driver and an epoll I/O driver, driven by the
/// thread that calls `block_on`.
///
/// A shared computation driven by this runtime is resumed only by its run loop, so when
/// `block_on` returns, every such computation that has not ended is lost: its waiters, here and
/// on other runtimes, throw `combinators::ComputationLost` instead of waiting for a runtime that
/// nobody drives. Spawned tasks stay queued for the next `block_on`.
///
/// Destroying the runtime shuts it down: every spawned task that has not finished is destroyed
/// where it stands, with its pending sleeps and readiness waits, and queued wakes are dropped.
/// Frames that outlive the runtime stay safe to destroy later.
///
/// A runtime is destroyed or replaced only while no `block_on` is running it: replacing it
/// (move-assigning over it) from inside one of its own tasks, or from another thread while it
/// runs, throws std::logic_error and leaves it as it was; destroying it so stops the program
/// with a message on stderr, since it would free the run loop under itself.
class Runtime {
public:
    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&& other) {
        if (this != &other) {
            if (const char* refusal = refusal_to_stop(false)) throw std::logic_error(refusal);
            shutdown();
            scheduler_ = std::move(other.scheduler_);
        }
        return *this;
    }
    ~Runtime() {
        if (const char* refusal = refusal_to_stop(true)) detail::stop_program(refusal);
        shutdown();
    }

    /// Drives `task` to completion on the calling thread and yields its result (or rethrows its
    /// exception). While it runs, this runtime is the current one: spawned tasks run and timers
    /// fire whenever `task` is suspended. Throws std::logic_error when called from inside a
    /// running runtime.
    template <class T>
    T block_on(Task<T>&& task) {
        Task<T> owned = std::move(task);
        return block_on(owned);
    }

    /// The same, leaving the finished task (its frame) to the caller, who may release it after
    /// the runtime.
    template <class T>
    T block_on(Task<T>& task) {
        if (detail::Scheduler::current()) {
            throw std::logic_error("block_on cannot be called from inside a running runtime");
        }
        if (!task) throw std::invalid_argument("block_on was given an empty task");
        if (task.handle().done()) throw std::invalid_argument("block_on was given a finished task");
        scheduler_->run_until_done(task.handle());
        return task.take_result();
    }

    /// Queues `task` on this runtime, from any thread: from another one than the runtime's own,
    /// the task is handed over like a wake, and starts once the runtime runs. See
    /// `inflight::runtime::spawn`.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        return detail::spawn_on(*scheduler_, std::move(task));
    }

private:
    friend class Builder;
    explicit Runtime(detail::Ref<detail::Scheduler> scheduler) noexcept
        : scheduler_(std::move(scheduler)) {}
    void shutdown() noexcept {
        if (scheduler_) std::exchange(scheduler_, {})->shutdown();
    }
    // Why this runtime may not be destroyed (or replaced) now, or null when it may.
    const char* refusal_to_stop(bool destroying) const noexcept;

    detail::Ref<detail::Scheduler> scheduler_;
};

}  // namespace inflight::runtime
