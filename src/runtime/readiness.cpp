#include "inflight/runtime/readiness.hpp"

#include <stdexcept>

namespace inflight::runtime {

void Readiness::await_suspend(std::coroutine_handle<> awaiter) {
    detail::Scheduler* scheduler = detail::Scheduler::current();
    if (!scheduler) {
        throw std::logic_error(
            "a readiness wait needs a running runtime: drive the task with Runtime::block_on");
    }
    if (!scheduler->io_enabled()) {
        throw std::logic_error(
            "a readiness wait needs the I/O driver: call enable_io() on the runtime's Builder");
    }
    wait_.target = detail::WakeTarget::capture(awaiter);
    scheduler->add_io(wait_);  // on failure nothing is registered, so nothing needs withdrawing
    scheduler_ = scheduler->shared_from_this();
}

}  // namespace inflight::runtime
