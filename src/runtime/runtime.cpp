/*
 * Creates a runtime from the builder's settings, words the refusal to stop one that is still
 * running, ends the program with a message, and numbers tasks.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {

Runtime Builder::build() const {
    return Runtime(detail::Ref<detail::Scheduler>::adopt(
        new detail::Scheduler(detail::Scheduler::Config{io_, time_})));
}

// Null means stopping is allowed, as it is for a Runtime that holds no scheduler.
const char* Runtime::refusal_to_stop(bool destroying) const noexcept {
    if (!scheduler_) return nullptr;
    if (scheduler_->running_here()) {
        return destroying ? "inflight: a runtime was destroyed from inside one of its own tasks; "
                            "let its block_on return first, then destroy it"
                          : "inflight: a runtime was replaced from inside one of its own tasks; "
                            "let its block_on return first, then replace it";
    }
    if (scheduler_->running_elsewhere()) {
        return destroying ? "inflight: a runtime was destroyed while another thread runs it; let "
                            "its block_on return first, then destroy it"
                          : "inflight: a runtime was replaced while another thread runs it; let "
                            "its block_on return first, then replace it";
    }
    return nullptr;
}

namespace detail {

// Aborting runs no destructors, so the message is written first.
void stop_program(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::uint64_t next_task_id() noexcept {
    // Each thread takes its numbers in blocks, so that spawning touches no shared counter.
    constexpr std::uint64_t block = 1024;
    // Relaxed order is enough, because the numbers need only be distinct.
    static std::atomic<std::uint64_t> next_block{0};
    thread_local std::uint64_t next = 0;
    thread_local std::uint64_t end = 0;
    // Both start at 0, so a thread's first call takes a block.
    if (next == end) {
        // Block 0 gives 1 to 1024 and block 1 gives 1025 to 2048; the added 1 keeps 0 from being
        // the first number. Numbers from different threads do not show spawn order.
        next = next_block.fetch_add(1, std::memory_order_relaxed) * block + 1;
        end = next + block;
    }
    return next++;
}

}  // namespace detail

}  // namespace inflight::runtime
