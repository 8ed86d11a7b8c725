#include "inflight/runtime/readiness.hpp"

namespace inflight::runtime {

void Readiness::await_suspend(detail::Resumable awaiter) {
    detail::Scheduler& scheduler = detail::Scheduler::current_with(
        "a readiness wait", &detail::Scheduler::io_enabled, "I/O", "enable_io()");
    wait_.target = detail::WakeTarget::capture(awaiter);
    scheduler.add_io(wait_);  // on failure nothing is registered, so nothing needs withdrawing
    scheduler_ = detail::Ref<detail::Scheduler>::share(&scheduler);
}

}  // namespace inflight::runtime
