#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::runtime {

namespace detail {

// The frame of a spawned task: detached, owned by its scheduler. It is the one coroutine that
// destroys itself (when its body ends); until then the scheduler's list holds it, and shutdown
// destroys it where it stands.
struct SpawnedFrame {
    struct promise_type {
        SpawnedNode node;
        Scheduler* scheduler = nullptr;  // set once adopted

        ~promise_type() {
            if (scheduler) scheduler->forget(node);
        }
        SpawnedFrame get_return_object() noexcept {
            return SpawnedFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        auto final_suspend() const noexcept {
            struct SelfDestroy {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
                    self.destroy();
                }
                void await_resume() const noexcept {}
            };
            return SelfDestroy{};
        }
        void return_void() const noexcept {}
        // The body catches everything into the join state.
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    std::coroutine_handle<promise_type> frame;
};

// Cancels the join state if the frame dies before the body has ended.
template <class T>
class CancelOnDestroy {
public:
    explicit CancelOnDestroy(std::shared_ptr<JoinState<T>> state) noexcept
        : state_(std::move(state)) {}
    CancelOnDestroy(const CancelOnDestroy&) = delete;
    CancelOnDestroy& operator=(const CancelOnDestroy&) = delete;
    ~CancelOnDestroy() { state_->cancel(); }

private:
    std::shared_ptr<JoinState<T>> state_;
};

template <class T>
SpawnedFrame run_spawned(Task<T> task, std::shared_ptr<JoinState<T>> state) {
    CancelOnDestroy<T> guard(state);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->finish();
        } else {
            state->finish(co_await std::move(task));
        }
    } catch (...) {
        state->fail(std::current_exception());
    }
}

std::uint64_t next_task_id() noexcept;

template <class T>
JoinHandle<T> spawn_on(Scheduler& scheduler, Task<T> task) {
    auto state = std::make_shared<JoinState<T>>(next_task_id());
    SpawnedFrame spawned = run_spawned(std::move(task), state);
    auto& promise = spawned.frame.promise();
    promise.node.frame = spawned.frame;
    promise.scheduler = &scheduler;
    scheduler.adopt(promise.node);
    scheduler.schedule(Runnable{spawned.frame, {}});
    return JoinHandle<T>(std::move(state));
}

}  // namespace detail

/// Queues `task` on the runtime running on this thread and returns its join handle.
///
/// Spawning only queues: queued tasks start in spawn order, and none runs before the spawner
/// suspends. The runtime owns the task's frame from here on; an exception that ends the task is
/// kept for the join handle and never spreads to other tasks. Throws std::logic_error outside a
/// running runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    detail::Scheduler* scheduler = detail::Scheduler::current();
    if (!scheduler) {
        throw std::logic_error(
            "spawn needs a running runtime: call it from a task driven by Runtime::block_on, or "
            "use Runtime::spawn");
    }
    return detail::spawn_on(*scheduler, std::move(task));
}

}  // namespace inflight::runtime
