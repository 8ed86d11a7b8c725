#include <atomic>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {

Runtime Builder::build() const {
    return Runtime(detail::Ref<detail::Scheduler>::adopt(
        new detail::Scheduler(detail::Scheduler::Config{io_, time_})));
}

namespace detail {

std::uint64_t next_task_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace inflight::runtime
