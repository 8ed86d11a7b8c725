#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/runtime/detail/frame_blocks.hpp"
#include "inflight/runtime/detail/owned_frame.hpp"
#include "inflight/runtime/detail/spawn_state.hpp"

namespace inflight::runtime {

template <class T = void>
class Task;

namespace detail {

// Where a finished task goes next. A spawned task ends its body here (see SpawnState). A task
// that finishes while its awaiter is still starting it
// (a synchronous completion) returns to that awaiter's await_suspend, which then declines to
// suspend; only a task that finishes later resumes its awaiter, by symmetric transfer. So a loop
// of synchronous completions runs in constant stack even where the compiler does not turn
// symmetric transfer into a tail call (GCC without optimisation, or with the sanitizers).
struct TaskFinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
        auto& promise = self.promise();
        if (!promise.continuation) {
            SpawnState::of(self.address()).end_body();  // may destroy the frame
            return std::noop_coroutine();
        }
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

// What a task's body leaves: nothing until it ends, then its value or the exception that ended it.
template <class T>
struct TaskResult {
    std::variant<std::monostate, T, std::exception_ptr> slot;

    void fail(std::exception_ptr error) noexcept { slot.template emplace<2>(std::move(error)); }
    std::exception_ptr failure() const noexcept {
        return slot.index() == 2 ? std::get<2>(slot) : nullptr;
    }
    // The result where it lies, for a reader that moves from it in place; rethrows instead.
    T& stored() {
        if (slot.index() == 2) std::rethrow_exception(std::get<2>(slot));
        assert(slot.index() == 1 && "a task's result is taken only once it has finished");
        return std::get<1>(slot);
    }
    T take() { return std::move(stored()); }
};

template <>
struct TaskResult<void> {
    std::exception_ptr error;

    void fail(std::exception_ptr e) noexcept { error = std::move(e); }
    std::exception_ptr failure() const noexcept { return error; }
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

// A task frame's one allocation: the body's result, the SpawnState, then the frame. The result
// lies outside the frame so that a spawned task's frame, with the parameters it holds, goes as
// soon as its body ends, while the output waits for the join handle.
template <class T>
struct TaskMemory {
    static constexpr std::size_t alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    static_assert(alignof(TaskResult<T>) <= alignment, "over-aligned task results are not kept");
    static constexpr std::size_t result_room =
        (sizeof(TaskResult<T>) + alignment - 1) / alignment * alignment;

    static void* allocate(std::size_t frame_size) {
        const std::size_t bytes = result_room + sizeof(SpawnState) + frame_size;
        char* memory = static_cast<char*>(allocate_frame_block(bytes));
        new (memory) TaskResult<T>();
        return new (memory + result_room) SpawnState(bytes) + 1;
    }
    static TaskResult<T>& result(void* frame) noexcept {
        return *std::launder(reinterpret_cast<TaskResult<T>*>(
            reinterpret_cast<char*>(&SpawnState::of(frame)) - result_room));
    }
    // Once neither the frame nor a join handle needs it.
    static void free(void* frame) noexcept {
        TaskResult<T>& kept = result(frame);
        SpawnState& state = SpawnState::of(frame);
        const std::size_t bytes = state.block_bytes();
        state.~SpawnState();
        kept.~TaskResult<T>();
        free_frame_block(static_cast<void*>(&kept), bytes);
    }
};

template <class T>
struct TaskPromise;

template <class T>
struct TaskPromiseCommon : TaskPromiseBase {
    using Memory = TaskMemory<T>;

    static void* operator new(std::size_t size) { return Memory::allocate(size); }
    static void operator delete(void* frame) noexcept {
        if (SpawnState::of(frame).release_frame()) Memory::free(frame);
    }

    Task<T> get_return_object() noexcept;
    void unhandled_exception() noexcept { result().fail(std::current_exception()); }
    TaskResult<T>& result() noexcept { return Memory::result(frame()); }
    // The output, or the exception that ended the body, rethrown.
    T take() { return result().take(); }

private:
    void* frame() noexcept {
        return std::coroutine_handle<TaskPromise<T>>::from_promise(
                   static_cast<TaskPromise<T>&>(*this))
            .address();
    }
};

template <class T>
struct TaskPromise : TaskPromiseCommon<T> {
    ~TaskPromise() {
        SpawnState::of(std::coroutine_handle<TaskPromise>::from_promise(*this).address())
            .frame_destroyed();
    }
    template <class U>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) {
        this->result().slot.template emplace<1>(std::forward<U>(value));
    }
    // The result where it lies, for a reader that moves from it in place; rethrows instead.
    T& stored() { return this->result().stored(); }
};

template <>
struct TaskPromise<void> : TaskPromiseCommon<void> {
    ~TaskPromise() {
        SpawnState::of(std::coroutine_handle<TaskPromise>::from_promise(*this).address())
            .frame_destroyed();
    }
    void return_void() const noexcept {}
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
    friend detail::TaskPromiseCommon<T>;
    explicit Task(std::coroutine_handle<promise_type> coro) noexcept : coro_(coro) {}

    detail::OwnedFrame<promise_type> coro_;
};

namespace detail {

template <class T>
Task<T> TaskPromiseCommon<T>::get_return_object() noexcept {
    return Task<T>{
        std::coroutine_handle<TaskPromise<T>>::from_promise(static_cast<TaskPromise<T>&>(*this))};
}

}  // namespace detail

}  // namespace inflight::runtime
