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
    // Each thread takes its numbers in blocks, so that spawning touches no shared counter.
    constexpr std::uint64_t block = 1024;
    static std::atomic<std::uint64_t> next_block{0};
    thread_local std::uint64_t next = 0;
    thread_local std::uint64_t end = 0;
    if (next == end) {
        next = next_block.fetch_add(1, std::memory_order_relaxed) * block + 1;
        end = next + block;
    }
    return next++;
}

}  // namespace detail

}  // namespace inflight::runtime
