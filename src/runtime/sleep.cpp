/*
 * Suspends a coroutine on a timer: the entry gets its wake target and the awaiter shares ownership
 * of the scheduler before the entry is queued under its deadline.
 */
#include "inflight/runtime/sleep.hpp"

#include "inflight/runtime/detail/clock_math.hpp"

namespace inflight::runtime {

void Sleep::await_suspend(detail::Resumable awaiter) {
    detail::Scheduler& scheduler = detail::Scheduler::current_with(
        "sleep", &detail::Scheduler::time_enabled, "timer", "enable_time()");
    entry_.target = detail::WakeTarget::capture(awaiter);
    scheduler_ = detail::Ref<detail::Scheduler>::share(&scheduler);
    scheduler.add_timer(entry_, detail::saturating_deadline(detail::Clock::now(), duration_));
}

}  // namespace inflight::runtime
