#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/runtime/detail/owned_frame.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::combinators {

namespace detail {

// Counts arrivals: one per child plus one for the parent's own, when it has started them all, so
// that children finishing while the parent is still starting them cannot resume it early.
struct JoinCounter {
    std::atomic<std::size_t> remaining;
    std::coroutine_handle<> parent;

    // True for the last arrival, which resumes the parent.
    bool arrive() noexcept { return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1; }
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
                    if (arrivals.arrive()) return arrivals.parent;
                    return std::noop_coroutine();
                }
                void await_resume() const noexcept {}
            };
            return Arrive{};
        }
        void unhandled_exception() noexcept { this->error = std::current_exception(); }
    };

    JoinChild() noexcept = default;
    explicit JoinChild(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}

    void start(JoinCounter& counter) {
        frame_.get().promise().counter = &counter;
        frame_.get().resume();
    }
    // Precondition for both: the child has arrived.
    const std::exception_ptr& error() const noexcept { return frame_.get().promise().error; }
    Result take() {
        if constexpr (!std::is_void_v<Result>) return std::move(*frame_.get().promise().value);
    }

private:
    runtime::detail::OwnedFrame<promise_type> frame_;
};

// An awaiter (it has await_ready) is awaited where it lies in the child's frame: awaiting
// std::move of it would make GCC 12 await a temporary copy, and that compiler destroys such a
// temporary twice when the co_await suspends (see the README's note for GCC 12 users).
template <class A>
concept DirectAwaiter = requires(A& a) {
    a.await_ready();
};

// An awaiter that a continuation can await as well as a coroutine: its await_suspend takes a
// Resumable and returns bool or void. Such a child needs no frame of its own.
template <class A>
concept FramelessAwaiter = DirectAwaiter<A> && requires(A& a, runtime::detail::Resumable waiter) {
    a.await_suspend(waiter);
    requires std::is_same_v<decltype(a.await_suspend(waiter)), bool> ||
        std::is_void_v<decltype(a.await_suspend(waiter))>;
};

// The storage of one frameless child: the awaiter while it waits, then its output. The awaiter
// is destroyed as soon as its output is out, so the two never live at once.
template <class Awaiter, class Result>
union SlotStorage {
    SlotStorage() noexcept {}
    ~SlotStorage() {}
    Awaiter awaiter;
    Result result;
};

template <class Awaiter>
union SlotStorage<Awaiter, void> {
    SlotStorage() noexcept {}
    ~SlotStorage() {}
    Awaiter awaiter;
};

// One child of a join, awaited without a coroutine frame: the awaiter resumes the slot itself,
// which takes the output and arrives. Slots stay where they are from start to end.
template <class Awaiter, class Result>
class JoinSlot final : public runtime::detail::Continuation {
public:
    JoinSlot() noexcept = default;
    JoinSlot(const JoinSlot&) = delete;
    JoinSlot& operator=(const JoinSlot&) = delete;
    ~JoinSlot() {
        if (holds_ == Holds::awaiter) {
            storage_.awaiter.~Awaiter();  // still waiting: this withdraws it
        } else if constexpr (!std::is_void_v<Result>) {
            if (holds_ == Holds::result) storage_.result.~Result();
        }
    }

    void hold(Awaiter&& awaiter) {
        new (&storage_.awaiter) Awaiter(std::move(awaiter));
        holds_ = Holds::awaiter;
    }

    // Runs the awaiter to its first suspension; arrives at once if it does not suspend.
    void start(JoinCounter& counter) noexcept {
        counter_ = &counter;
        try {
            if (!storage_.awaiter.await_ready()) {
                if constexpr (std::is_void_v<decltype(storage_.awaiter.await_suspend(*this))>) {
                    storage_.awaiter.await_suspend(*this);
                    return;
                } else {
                    if (storage_.awaiter.await_suspend(*this)) return;
                }
            }
        } catch (...) {
            end_with(std::current_exception());
            counter.arrive();  // the parent's own arrival is still to come
            return;
        }
        take_output();
        counter.arrive();
    }

    // The awaiter's wake: takes the output and arrives; the last arrival resumes the parent,
    // which may destroy this slot, so nothing here is touched after that.
    void resume() noexcept override {
        // The counter lies in the join's frame, seldom still in the cache when many joins'
        // children are woken at once: its line comes in while the output is taken.
        __builtin_prefetch(counter_, 1);
        take_output();
        JoinCounter& counter = *counter_;
        if (counter.arrive()) counter.parent.resume();
    }

    // Precondition for both: the child has arrived.
    const std::exception_ptr& error() const noexcept { return error_; }
    Result take() {
        if constexpr (!std::is_void_v<Result>) return std::move(storage_.result);
    }

private:
    enum class Holds : unsigned char { nothing, awaiter, result };

    void take_output() noexcept {
        try {
            if constexpr (std::is_void_v<Result>) {
                storage_.awaiter.await_resume();
                destroy_awaiter();
            } else {
                Result output = storage_.awaiter.await_resume();
                destroy_awaiter();
                new (&storage_.result) Result(std::move(output));
                holds_ = Holds::result;
            }
        } catch (...) {
            end_with(std::current_exception());
        }
    }
    void end_with(std::exception_ptr error) noexcept {
        if (holds_ == Holds::awaiter) destroy_awaiter();
        error_ = std::move(error);
    }
    void destroy_awaiter() noexcept {
        holds_ = Holds::nothing;
        storage_.awaiter.~Awaiter();
    }

    JoinCounter* counter_ = nullptr;
    SlotStorage<Awaiter, Result> storage_;
    Holds holds_ = Holds::nothing;
    std::exception_ptr error_;
};

template <class Awaitable, class Result>
JoinChild<Result> await_one(Awaitable awaitable) {
    if constexpr (DirectAwaiter<Awaitable>) {
        co_return co_await awaitable;
    } else {
        co_return co_await std::move(awaitable);
    }
}

// The children of one join, in list order: a coroutine frame each, or, for awaiters that take a
// Resumable, a slot each in one array.
template <class Awaitable, class Result>
class JoinChildren {
public:
    explicit JoinChildren(std::vector<Awaitable>& awaitables)
        : count_(awaitables.size()), children_(std::make_unique<Child[]>(count_)) {
        for (std::size_t i = 0; i < count_; ++i) {
            if constexpr (frameless) {
                children_[i].hold(std::move(awaitables[i]));
            } else {
                children_[i] = await_one<Awaitable, Result>(std::move(awaitables[i]));
            }
        }
        // Each awaitable is held once while it waits.
        std::vector<Awaitable>().swap(awaitables);
    }

    JoinChildren(const JoinChildren&) = delete;
    JoinChildren& operator=(const JoinChildren&) = delete;

    // Awaited once by the join: starts every child in list order, then suspends the join until
    // the last one arrives.
    class [[nodiscard]] Start {
    public:
        explicit Start(JoinChildren& children) noexcept : children_(children) {}
        Start(const Start&) = delete;
        Start& operator=(const Start&) = delete;

        bool await_ready() const noexcept { return children_.count_ == 0; }
        bool await_suspend(std::coroutine_handle<> join) {
            JoinCounter& counter = children_.counter_;
            counter.parent = join;
            for (std::size_t i = 0; i < children_.count_; ++i)
                children_.children_[i].start(counter);
            return !counter.arrive();
        }
        void await_resume() const noexcept {}

    private:
        JoinChildren& children_;
    };
    Start start() noexcept { return Start(*this); }

    std::size_t size() const noexcept { return count_; }
    void rethrow_first() const {
        for (std::size_t i = 0; i < count_; ++i) rethrow_if_failed(i);
    }
    void rethrow_if_failed(std::size_t i) const {
        if (children_[i].error()) std::rethrow_exception(children_[i].error());
    }
    Result take(std::size_t i) { return children_[i].take(); }

private:
    static constexpr bool frameless = FramelessAwaiter<Awaitable>;
    using Child = std::conditional_t<frameless, JoinSlot<Awaitable, Result>, JoinChild<Result>>;

    std::size_t count_;
    std::unique_ptr<Child[]> children_;
    JoinCounter counter_{count_ + 1, {}};
};

}  // namespace detail

/// Awaits every awaitable of the list together and yields their outputs in list order.
///
/// Nothing starts until the returned task is awaited; then every awaitable is started in list
/// order, each running until its first suspension, and the task completes when all of them have
/// completed. If any of them throws, the others still run to completion (none is left running
/// unowned), and then the exception of the first one in list order that threw is rethrown; the
/// other exceptions are dropped. An empty list completes at once. The task owns the awaitables
/// and their frames: a coroutine frame per awaitable, except for awaiters whose `await_suspend`
/// takes a `runtime::detail::Resumable` (such as the map's calls), which wait in one array
/// without a frame each.
template <class Awaitable, class Result = detail::await_result_t<Awaitable>>
requires(!std::is_void_v<Result>) runtime::Task<std::vector<Result>> join_all(
    std::vector<Awaitable> awaitables) {
    detail::JoinChildren<Awaitable, Result> children(awaitables);
    co_await children.start();
    std::vector<Result> results;
    results.reserve(children.size());
    // One sweep over the children, which have seldom stayed in the cache since they arrived:
    // the outputs taken before the first failure in list order are dropped with `results`.
    for (std::size_t i = 0; i < children.size(); ++i) {
        children.rethrow_if_failed(i);
        results.push_back(children.take(i));
    }
    co_return results;
}

/// The same for awaitables that yield nothing: completes when all have completed.
template <class Awaitable>
requires std::is_void_v<detail::await_result_t<Awaitable>> runtime::Task<void> join_all(
    std::vector<Awaitable> awaitables) {
    detail::JoinChildren<Awaitable, void> children(awaitables);
    co_await children.start();
    children.rethrow_first();
}

}  // namespace inflight::combinators
