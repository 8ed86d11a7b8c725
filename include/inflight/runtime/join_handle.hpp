#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <string>
#include <utility>

#include "inflight/runtime/detail/spawn_state.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/join_error.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::runtime {

namespace detail {

// Why a task's handle yields no output, in the words of its JoinError.
inline std::string describe_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a non-standard exception";
    }
}

}  // namespace detail

/// The handle to a spawned task's output.
///
/// `co_await std::move(handle)` suspends until the task has ended and yields its output, or throws
/// `JoinError` when the task threw (its description names the exception's message) or was
/// cancelled because its runtime shut down. A handle is awaited at most once. Dropping it detaches
/// the task, which runs on; the runtime owns the running task's frame either way. The handle and
/// the task share the frame's one allocation: an ended task's frame waits for its handle to take
/// the output, and goes with whichever of the two lets go last.
template <class T>
class [[nodiscard]] JoinHandle {
public:
    /// For the runtime: the handle on a spawned task's frame (its address), whose SpawnState has
    /// been started.
    explicit JoinHandle(void* frame) noexcept : frame_(frame) {}
    JoinHandle(JoinHandle&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        JoinHandle moved(std::move(other));
        std::swap(frame_, moved.frame_);
        return *this;
    }
    ~JoinHandle() {
        if (frame_ && state().release_handle()) detail::TaskMemory<T>::free(frame_);
    }

    /// True when the task has ended (returned, threw or was cancelled).
    bool is_finished() const { return state().has_ended(); }

    auto operator co_await() && {
        class Awaiter {
        public:
            explicit Awaiter(JoinHandle handle) noexcept : handle_(std::move(handle)) {}
            Awaiter(const Awaiter&) = delete;
            Awaiter& operator=(const Awaiter&) = delete;
            ~Awaiter() {
                if (registered_) handle_.state().withdraw();
            }
            bool await_ready() const noexcept { return handle_.state().has_ended(); }
            bool await_suspend(detail::Resumable awaiter) {
                registered_ = handle_.state().wait(detail::WakeTarget::capture(awaiter));
                return registered_;
            }
            T await_resume() {
                registered_ = false;
                return handle_.take();
            }

        private:
            JoinHandle handle_;
            bool registered_ = false;
        };
        assert(frame_ && "awaiting a moved-from join handle");
        return Awaiter(std::move(*this));
    }

private:
    detail::SpawnState& state() const noexcept { return detail::SpawnState::of(frame_); }

    // Precondition: the task has ended.
    T take() {
        detail::SpawnState& spawned = state();
        assert(spawned.has_ended() && "a join handle yields only once its task has ended");
        if (spawned.was_cancelled()) {
            throw JoinError(
                "task " + std::to_string(spawned.id()) + " was cancelled: its runtime shut down",
                {});
        }
        // The frame itself is gone; its result is kept in front of it.
        detail::TaskResult<T>& result = detail::TaskMemory<T>::result(frame_);
        if (std::exception_ptr error = result.failure()) {
            throw JoinError("task " + std::to_string(spawned.id()) +
                                " threw: " + detail::describe_failure(error),
                            error);
        }
        return result.take();
    }

    void* frame_;  // null once moved from
};

}  // namespace inflight::runtime
