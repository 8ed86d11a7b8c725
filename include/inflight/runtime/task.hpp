#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/runtime/detail/owned_frame.hpp"

namespace inflight::runtime {

template <class T = void>
class Task;

namespace detail {

// Where a finished task goes next. A task that finishes while its awaiter is still starting it
// (a synchronous completion) returns to that awaiter's await_suspend, which then declines to
// suspend; only a task that finishes later resumes its awaiter, by symmetric transfer. So a loop
// of synchronous completions runs in constant stack even where the compiler does not turn
// symmetric transfer into a tail call (GCC without optimisation, or with the sanitizers).
struct TaskFinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
        auto& promise = self.promise();
        if (!promise.continuation) return std::noop_coroutine();
        if (!promise.handed_off.exchange(true, std::memory_order_acq_rel)) {
            return std::noop_coroutine();  // the awaiter has not suspended yet
        }
        return promise.continuation;
    }
    void await_resume() const noexcept {}
};

struct TaskPromiseBase {
    // The coroutine that awaits this task; null for a root that nobody awaits.
    std::coroutine_handle<> continuation;
    // Set by whichever comes first, the awaiter suspending or the task finishing; the second one
    // continues the awaiter.
    std::atomic<bool> handed_off{false};

    std::suspend_always initial_suspend() const noexcept { return {}; }
    TaskFinalAwaiter final_suspend() const noexcept { return {}; }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    // Empty until the body ends; then the value, or the exception that ended it.
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
    template <class U>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { result.template emplace<1>(std::forward<U>(value)); }
    T take() { return std::move(stored()); }
    // The result where it lies, for a reader that moves from it in place; rethrows instead.
    T& stored() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
        assert(result.index() == 1 && "a task's result is taken only once it has finished");
        return std::get<1>(result);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    // The exception that ended the body, if one did.
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

/// A lazily started coroutine that yields a `T` (or nothing, for `Task<void>`).
///
/// Execution of the body does not start until the task is first `co_await`ed (or handed to
/// `Runtime::block_on`, `spawn` or a combinator). The `Task` object owns the coroutine frame and
/// destroys it in its destructor, whether or not the body has run; it is move-only, and a
/// moved-from task is empty. `co_await std::move(task)` resumes the body and yields its
/// `co_return` value, or rethrows the exception that escaped it. A task that completes
/// synchronously returns to its awaiter without suspending it, and one that completes later
/// resumes its awaiter by symmetric transfer, so loops of awaits do not grow the stack.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() noexcept = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    /// True when the task holds a coroutine (it was not moved from).
    explicit operator bool() const noexcept { return static_cast<bool>(coro_); }

    /// Awaiting a task starts it and suspends the awaiter until it finishes. Only an rvalue can
    /// be awaited: the result is moved out, so a task is awaited once.
    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> coro;
            explicit Awaiter(std::coroutine_handle<promise_type> c) noexcept : coro(c) {}
            Awaiter(const Awaiter&) = delete;
            Awaiter& operator=(const Awaiter&) = delete;
            bool await_ready() const noexcept { return !coro || coro.done(); }
            bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
                coro.promise().continuation = awaiter;
                coro.resume();
                // False: the task already finished, so the awaiter goes on without suspending.
                return !coro.promise().handed_off.exchange(true, std::memory_order_acq_rel);
            }
            T await_resume() {
                assert(coro && "awaiting an empty task");
                return coro.promise().take();
            }
        };
        return Awaiter{coro_.get()};
    }

    /// For runtime internals that drive a task without awaiting it: the frame, still owned here.
    std::coroutine_handle<promise_type> handle() const noexcept { return coro_.get(); }

    /// For runtime internals: the result of a finished task (rethrows its exception).
    T take_result() { return coro_.get().promise().take(); }

    /// For runtime internals that take over the frame: the caller destroys it; the task is empty.
    std::coroutine_handle<promise_type> release() noexcept { return coro_.release(); }

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> coro) noexcept : coro_(coro) {}

    detail::OwnedFrame<promise_type> coro_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}

}  // namespace detail

}  // namespace inflight::runtime
