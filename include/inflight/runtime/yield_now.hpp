#pragma once

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime {

/// The awaitable that `yield_now` returns.
///
/// `co_await` puts the coroutine at the back of its runtime's run queue, without a timer: every
/// task that is ready now runs first, and the coroutine goes on in the run loop's next pass. It
/// throws std::logic_error when there is no running runtime. Nothing is left behind if the
/// coroutine is destroyed while it waits.
class [[nodiscard]] YieldNow {
public:
    YieldNow() noexcept = default;
    YieldNow(const YieldNow&) = delete;
    YieldNow& operator=(const YieldNow&) = delete;

    bool await_ready() const noexcept { return false; }
    // The wake is queued at once: the run loop takes it in its next pass.
    void await_suspend(detail::Resumable awaiter) { detail::WakeTarget::capture(awaiter).wake(); }
    void await_resume() const noexcept {}
};

/// Lets the other ready tasks run once: `co_await yield_now();`.
inline YieldNow yield_now() noexcept {
    return YieldNow();
}

}  // namespace inflight::runtime
