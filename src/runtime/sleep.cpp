#include "inflight/runtime/sleep.hpp"

#include <stdexcept>

namespace inflight::runtime {

void Sleep::await_suspend(std::coroutine_handle<> awaiter) {
    detail::Scheduler* scheduler = detail::Scheduler::current();
    if (!scheduler) {
        throw std::logic_error(
            "sleep needs a running runtime: drive the task with Runtime::block_on");
    }
    if (!scheduler->time_enabled()) {
        throw std::logic_error(
            "sleep needs the timer driver: call enable_time() on the runtime's Builder");
    }
    entry_.target = detail::WakeTarget::capture(awaiter);
    scheduler_ = entry_.target.scheduler;
    scheduler->add_timer(entry_, detail::Clock::now() + duration_);
}

}  // namespace inflight::runtime
