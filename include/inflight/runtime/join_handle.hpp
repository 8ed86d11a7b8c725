#pragma once

#include <cassert>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/join_error.hpp"

namespace inflight::runtime {

namespace detail {

// What a spawned task leaves behind for its join handle. Shared by the task's frame and the
// handle, so either may go first.
template <class T>
class JoinState {
public:
    enum class Status {
        running,    // the task has not ended
        finished,   // it returned; value holds the output
        failed,     // it threw; error holds the exception
        cancelled,  // its runtime destroyed it before it ended
    };
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit JoinState(std::uint64_t id) noexcept : id_(id) {}

    template <class... U>
    void finish(U&&... value) {
        std::unique_lock lock(mutex_);
        value_.emplace(std::forward<U>(value)...);
        end(lock, Status::finished);
    }
    void fail(std::exception_ptr error) {
        std::unique_lock lock(mutex_);
        error_ = std::move(error);
        end(lock, Status::failed);
    }
    void cancel() {
        std::unique_lock lock(mutex_);
        if (status_ == Status::running) end(lock, Status::cancelled);
    }

    bool ended() {
        std::lock_guard lock(mutex_);
        return status_ != Status::running;
    }
    // Registers the joiner; false when the task has already ended (then nothing is registered).
    bool wait(WakeTarget target) {
        std::lock_guard lock(mutex_);
        if (status_ != Status::running) return false;
        joiner_ = std::move(target);
        return true;
    }
    void withdraw() {
        std::lock_guard lock(mutex_);
        joiner_ = WakeTarget{};
    }
    T take() {
        std::lock_guard lock(mutex_);
        switch (status_) {
            case Status::finished:
                if constexpr (std::is_void_v<T>) {
                    return;
                } else {
                    return std::move(*value_);
                }
            case Status::failed:
                throw JoinError("task " + std::to_string(id_) + " threw: " + describe(error_),
                                error_);
            case Status::cancelled:
                throw JoinError(
                    "task " + std::to_string(id_) + " was cancelled: its runtime shut down", {});
            case Status::running:
                break;
        }
        assert(false && "a join handle yields only once its task has ended");
        throw std::logic_error("join handle awaited before its task ended");
    }

private:
    static std::string describe(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "a non-standard exception";
        }
    }
    void end(std::unique_lock<std::mutex>& lock, Status status) {
        status_ = status;
        WakeTarget joiner = std::move(joiner_);
        lock.unlock();
        if (joiner) joiner.wake();
    }

    const std::uint64_t id_;
    std::mutex mutex_;
    Status status_ = Status::running;  // guarded by mutex_
    std::optional<Value> value_;       // guarded by mutex_
    std::exception_ptr error_;         // guarded by mutex_
    WakeTarget joiner_;                // guarded by mutex_: the coroutine awaiting the handle
};

}  // namespace detail

/// The handle to a spawned task's output.
///
/// `co_await std::move(handle)` suspends until the task has ended and yields its output, or throws
/// `JoinError` when the task threw (its description names the exception's message) or was
/// cancelled because its runtime shut down. A handle is awaited at most once. Dropping it detaches
/// the task, which runs on; the task's frame is owned by its runtime either way.
template <class T>
class [[nodiscard]] JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) noexcept
        : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    /// True when the task has ended (returned, threw or was cancelled).
    bool is_finished() const { return state_->ended(); }

    auto operator co_await() && {
        class Awaiter {
        public:
            explicit Awaiter(std::shared_ptr<detail::JoinState<T>> state) noexcept
                : state_(std::move(state)) {}
            Awaiter(const Awaiter&) = delete;
            Awaiter& operator=(const Awaiter&) = delete;
            ~Awaiter() {
                if (registered_) state_->withdraw();
            }
            bool await_ready() const { return state_->ended(); }
            bool await_suspend(detail::Resumable awaiter) {
                registered_ = state_->wait(detail::WakeTarget::capture(awaiter));
                return registered_;
            }
            T await_resume() {
                registered_ = false;
                return state_->take();
            }

        private:
            std::shared_ptr<detail::JoinState<T>> state_;
            bool registered_ = false;
        };
        assert(state_ && "awaiting a moved-from join handle");
        return Awaiter(std::move(state_));
    }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace inflight::runtime
