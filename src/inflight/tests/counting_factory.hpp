#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "inflight/map/fetch_result.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/task.hpp"
#include "inflight/tests/test_error.hpp"

namespace inflight::tests {

/// Counts underlying fetches: every factory future adds one when it starts.
using FetchCounter = std::shared_ptr<std::atomic<std::size_t>>;

inline FetchCounter new_fetch_counter() {
    return std::make_shared<std::atomic<std::size_t>>(0);
}

/// The factory future: raises the counter at its first resumption, before anything else, then
/// sleeps for its delay (if any), then completes with its payload.
inline runtime::Task<FetchResult<TestError>> counted_fetch(FetchCounter counter,
                                                           std::chrono::nanoseconds delay,
                                                           FetchResult<TestError> payload) {
    counter->fetch_add(1, std::memory_order_relaxed);
    if (delay > std::chrono::nanoseconds::zero()) co_await runtime::sleep(delay);
    counter.reset();
    co_return payload;
}

/// The factory that every scenario hands to `get_or_fetch`. A factory that the map does not
/// invoke is released without touching the counter, so the counter equals the fetches started.
class CountingFactory {
public:
    CountingFactory(FetchCounter counter, FetchResult<TestError> payload,
                    std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero())
        : counter_(std::move(counter)), payload_(std::move(payload)), delay_(delay) {}

    runtime::Task<FetchResult<TestError>> operator()() && {
        return counted_fetch(std::move(counter_), delay_, std::move(payload_));
    }

private:
    FetchCounter counter_;
    FetchResult<TestError> payload_;
    std::chrono::nanoseconds delay_;
};

}  // namespace inflight::tests
