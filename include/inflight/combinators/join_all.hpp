#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::combinators {

namespace detail {

// Counts arrivals: one per child plus one for the parent's own registration, so that children
// finishing while the parent is still starting them cannot resume it early.
struct JoinCounter {
    std::atomic<std::size_t> remaining;
    std::coroutine_handle<> parent;
};

// The frame that awaits one child and records its arrival. Owned by the join, never detached.
class JoinChild {
public:
    struct promise_type {
        JoinCounter* counter = nullptr;

        JoinChild get_return_object() noexcept {
            return JoinChild(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        auto final_suspend() const noexcept {
            struct Arrive {
                bool await_ready() const noexcept { return false; }
                std::coroutine_handle<> await_suspend(
                    std::coroutine_handle<promise_type> self) const noexcept {
                    JoinCounter& arrivals = *self.promise().counter;
                    if (arrivals.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        return arrivals.parent;
                    }
                    return std::noop_coroutine();
                }
                void await_resume() const noexcept {}
            };
            return Arrive{};
        }
        void return_void() const noexcept {}
        // The child's body catches everything into its error slot.
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    explicit JoinChild(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
    JoinChild(JoinChild&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    JoinChild& operator=(JoinChild&&) = delete;
    ~JoinChild() {
        if (frame_) frame_.destroy();
    }

    void start(JoinCounter& counter) {
        frame_.promise().counter = &counter;
        frame_.resume();
    }

private:
    std::coroutine_handle<promise_type> frame_;
};

// Starts every child in list order, then suspends the parent until the last one arrives.
class StartAll {
public:
    StartAll(std::vector<JoinChild>& children, JoinCounter& counter) noexcept
        : children_(children), counter_(counter) {}
    StartAll(const StartAll&) = delete;
    StartAll& operator=(const StartAll&) = delete;

    bool await_ready() const noexcept { return children_.empty(); }
    bool await_suspend(std::coroutine_handle<> parent) {
        counter_.parent = parent;
        for (JoinChild& child : children_) child.start(counter_);
        return counter_.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1;
    }
    void await_resume() const noexcept {}

private:
    std::vector<JoinChild>& children_;
    JoinCounter& counter_;
};

template <class Awaitable, class Result>
JoinChild await_into(Awaitable awaitable, std::optional<Result>& slot, std::exception_ptr& error) {
    try {
        slot.emplace(co_await std::move(awaitable));
    } catch (...) {
        error = std::current_exception();
    }
}

template <class Awaitable>
JoinChild await_void(Awaitable awaitable, std::exception_ptr& error) {
    try {
        co_await std::move(awaitable);
    } catch (...) {
        error = std::current_exception();
    }
}

inline void rethrow_first(const std::vector<std::exception_ptr>& errors) {
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace detail

/// Awaits every awaitable of the list together and yields their outputs in list order.
///
/// Nothing starts until the returned task is awaited; then every awaitable is started in list
/// order, each running until its first suspension, and the task completes when all of them have
/// completed. If any of them throws, the others still run to completion (none is left running
/// unowned), and then the exception of the first one in list order that threw is rethrown; the
/// other exceptions are dropped. An empty list completes at once. The task owns the awaitables
/// and their frames.
template <class Awaitable, class Result = detail::await_result_t<Awaitable>>
    requires(!std::is_void_v<Result>)
runtime::Task<std::vector<Result>> join_all(std::vector<Awaitable> awaitables) {
    const std::size_t count = awaitables.size();
    std::vector<std::optional<Result>> slots(count);
    std::vector<std::exception_ptr> errors(count);
    std::vector<detail::JoinChild> children;
    children.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        children.push_back(detail::await_into(std::move(awaitables[i]), slots[i], errors[i]));
    }
    detail::JoinCounter counter{count + 1, {}};
    detail::StartAll start(children, counter);
    co_await start;
    detail::rethrow_first(errors);
    std::vector<Result> results;
    results.reserve(count);
    for (std::optional<Result>& slot : slots) results.push_back(std::move(*slot));
    co_return results;
}

/// The same for awaitables that yield nothing: completes when all have completed.
template <class Awaitable>
    requires std::is_void_v<detail::await_result_t<Awaitable>>
runtime::Task<void> join_all(std::vector<Awaitable> awaitables) {
    const std::size_t count = awaitables.size();
    std::vector<std::exception_ptr> errors(count);
    std::vector<detail::JoinChild> children;
    children.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        children.push_back(detail::await_void(std::move(awaitables[i]), errors[i]));
    }
    detail::JoinCounter counter{count + 1, {}};
    detail::StartAll start(children, counter);
    co_await start;
    detail::rethrow_first(errors);
}

}  // namespace inflight::combinators
