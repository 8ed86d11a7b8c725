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

// What a child leaves for the join: nothing yet, its output, or the exception that ended it.
template <class Result>
struct ChildOutcome {
    std::optional<Result> value;
    std::exception_ptr error;

    template <class U>
    void return_value(U&& output) {
        value.emplace(std::forward<U>(output));
    }
};

template <>
struct ChildOutcome<void> {
    std::exception_ptr error;

    void return_void() const noexcept {}
};

// The frame that awaits one child and records its arrival and its outcome. Owned by the join,
// never detached.
template <class Result>
class JoinChild {
public:
    struct promise_type : ChildOutcome<Result> {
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
        void unhandled_exception() noexcept { this->error = std::current_exception(); }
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
    // Precondition for both: the child has arrived.
    const std::exception_ptr& error() const noexcept { return frame_.promise().error; }
    Result take() {
        if constexpr (!std::is_void_v<Result>) return std::move(*frame_.promise().value);
    }

private:
    std::coroutine_handle<promise_type> frame_;
};

// Starts every child in list order, then suspends the parent until the last one arrives.
template <class Result>
class StartAll {
public:
    StartAll(std::vector<JoinChild<Result>>& children, JoinCounter& counter) noexcept
        : children_(children), counter_(counter) {}
    StartAll(const StartAll&) = delete;
    StartAll& operator=(const StartAll&) = delete;

    bool await_ready() const noexcept { return children_.empty(); }
    bool await_suspend(std::coroutine_handle<> parent) {
        counter_.parent = parent;
        for (JoinChild<Result>& child : children_) child.start(counter_);
        return counter_.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1;
    }
    void await_resume() const noexcept {}

private:
    std::vector<JoinChild<Result>>& children_;
    JoinCounter& counter_;
};

// An awaiter (it has await_ready) is awaited where it lies in the child's frame: awaiting
// std::move of it would make GCC 12 await a copy (see DESIGN.md).
template <class A>
concept DirectAwaiter = requires(A& a) {
    a.await_ready();
};

template <class Awaitable, class Result>
JoinChild<Result> await_one(Awaitable awaitable) {
    if constexpr (DirectAwaiter<Awaitable>) {
        co_return co_await awaitable;
    } else {
        co_return co_await std::move(awaitable);
    }
}

// Moves every awaitable into a child of its own and frees the list, so that each awaitable is
// held once while it waits.
template <class Result, class Awaitable>
std::vector<JoinChild<Result>> make_children(std::vector<Awaitable>& awaitables) {
    std::vector<JoinChild<Result>> children;
    children.reserve(awaitables.size());
    for (Awaitable& awaitable : awaitables) {
        children.push_back(await_one<Awaitable, Result>(std::move(awaitable)));
    }
    std::vector<Awaitable>().swap(awaitables);
    return children;
}

template <class Result>
void rethrow_first(const std::vector<JoinChild<Result>>& children) {
    for (const JoinChild<Result>& child : children) {
        if (child.error()) std::rethrow_exception(child.error());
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
requires(!std::is_void_v<Result>) runtime::Task<std::vector<Result>> join_all(
    std::vector<Awaitable> awaitables) {
    std::vector<detail::JoinChild<Result>> children = detail::make_children<Result>(awaitables);
    detail::JoinCounter counter{children.size() + 1, {}};
    detail::StartAll<Result> start(children, counter);
    co_await start;
    detail::rethrow_first(children);
    std::vector<Result> results;
    results.reserve(children.size());
    for (detail::JoinChild<Result>& child : children) results.push_back(child.take());
    co_return results;
}

/// The same for awaitables that yield nothing: completes when all have completed.
template <class Awaitable>
requires std::is_void_v<detail::await_result_t<Awaitable>> runtime::Task<void> join_all(
    std::vector<Awaitable> awaitables) {
    std::vector<detail::JoinChild<void>> children = detail::make_children<void>(awaitables);
    detail::JoinCounter counter{children.size() + 1, {}};
    detail::StartAll<void> start(children, counter);
    co_await start;
    detail::rethrow_first(children);
}

}  // namespace inflight::combinators
