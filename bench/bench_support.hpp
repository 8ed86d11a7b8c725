#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "inflight/map/fetch_result.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::bench {

// The error type of the benchmarked maps.
struct BenchError {
    std::string message;
};

// A 40-byte URL, distinct per index.
inline std::string url_of(std::size_t index) {
    std::string url = "https://bench.invalid/objects/";
    std::string digits = std::to_string(index);
    url.append(10 - digits.size(), '0');
    url += digits;
    return url;
}

// Counts down the callers of one round; the last one wakes the coroutine that waits for them.
class Latch {
public:
    void reset(std::size_t count) noexcept { remaining_ = count; }
    void arrive() {
        if (--remaining_ == 0 && waiter_) std::exchange(waiter_, {}).wake();
    }
    auto wait() noexcept {
        struct Awaiter {
            Latch& latch;
            bool await_ready() const noexcept { return latch.remaining_ == 0; }
            void await_suspend(std::coroutine_handle<> h) {
                latch.waiter_ = runtime::detail::WakeTarget::capture(h);
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    std::size_t remaining_ = 0;
    runtime::detail::WakeTarget waiter_;
};

// A detached coroutine that starts when resumed by hand and frees itself at its end: the
// smallest way to hold many callers suspended at once.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> frame;
};

// A fetch that finishes without suspending.
inline runtime::Task<FetchResult<BenchError>> ready_fetch() {
    co_return Bytes{7};
}

// The factory of a call that finds its fetch held: never invoked.
struct ReadyFactory {
    runtime::Task<FetchResult<BenchError>> operator()() && { return ready_fetch(); }
};

// A fetch that waits at a two-party barrier: whoever arrives second releases it.
inline runtime::Task<FetchResult<BenchError>> gated_fetch(std::shared_ptr<runtime::Barrier> gate) {
    (void)co_await gate->wait();
    co_return Bytes{7};
}

struct GatedFactory {
    explicit GatedFactory(std::shared_ptr<runtime::Barrier> g) : gate(std::move(g)) {}
    std::shared_ptr<runtime::Barrier> gate;
    runtime::Task<FetchResult<BenchError>> operator()() && { return gated_fetch(std::move(gate)); }
};

}  // namespace inflight::bench
