#pragma once

#include <cassert>
#include <chrono>
#include <coroutine>

#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/detail/timer_heap.hpp"

namespace inflight::runtime {

/// The awaitable that `sleep` returns.
///
/// `co_await` suspends the coroutine until the duration has passed on the timer of the runtime
/// it runs on; a duration of zero or less completes at once, without suspending. It throws
/// std::logic_error when there is no running runtime, or when the runtime was built without the
/// timer driver. Destroying a suspended sleep withdraws its timer, so nothing dangles.
class [[nodiscard]] Sleep {
public:
    explicit Sleep(std::chrono::nanoseconds duration) noexcept : duration_(duration) {}
    // Movable until it is awaited (into a combinator, say); a waiting sleep stays where it is.
    Sleep(Sleep&& other) noexcept : duration_(other.duration_) {
        assert(!other.scheduler_ && "a waiting sleep stays where it is");
    }
    Sleep(const Sleep&) = delete;
    Sleep& operator=(const Sleep&) = delete;
    ~Sleep() {
        if (scheduler_) scheduler_->cancel_timer(entry_);
    }

    bool await_ready() const noexcept { return duration_ <= std::chrono::nanoseconds::zero(); }
    void await_suspend(detail::Resumable awaiter);
    void await_resume() const noexcept {}

private:
    std::chrono::nanoseconds duration_;
    detail::Ref<detail::Scheduler> scheduler_;  // set while the timer may be queued
    detail::TimerEntry entry_;
};

/// Sleeps for `duration` on the current runtime's timer: `co_await sleep(30ms);`.
inline Sleep sleep(std::chrono::nanoseconds duration) noexcept {
    return Sleep(duration);
}

}  // namespace inflight::runtime
