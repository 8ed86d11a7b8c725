#pragma once

#include <chrono>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/combinators/join_all.hpp"
#include "inflight/combinators/shared.hpp"
#include "inflight/runtime/detail/limited_wait.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::combinators {

namespace detail {

template <class R>
using LimitedStore = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The computation that a limited wait may abandon: it owns the awaitable, and runs it as a
// shared computation, whose frame can be destroyed where it stands once nobody waits on it.
template <class Awaitable, class R>
runtime::Task<LimitedStore<R>> run_limited(Awaitable awaitable) {
    if constexpr (std::is_void_v<R>) {
        if constexpr (DirectAwaiter<Awaitable>) {
            co_await awaitable;
        } else {
            co_await std::move(awaitable);
        }
        co_return std::monostate{};
    } else if constexpr (DirectAwaiter<Awaitable>) {
        co_return co_await awaitable;
    } else {
        co_return co_await std::move(awaitable);
    }
}

template <class A>
concept HasOwnLimits = requires(A&& a, std::chrono::nanoseconds d, std::stop_token t) {
    std::move(a).with_timeout(d);
    std::move(a).with_stop(t);
};

}  // namespace detail

/// An awaitable that yields what another one yields (an `R`), unless this wait's deadline
/// passes first (runtime::TimedOut) or a stop is requested on its token first
/// (runtime::Cancelled).
///
/// Made by `timeout` or `with_stop`, which start nothing. The first `co_await` starts the
/// wrapped awaitable inline, in a coroutine frame of its own that this object owns. When a limit
/// comes first, that frame is destroyed where it stands, with whatever it was waiting on (a
/// sleep's timer, a shared computation's registration); a wake already on its way to it is
/// dropped. A stop may be requested from any thread; the waiter is resumed on its own runtime.
/// When the outcome and a limit come together, exactly one of them is taken. A deadline needs a
/// runtime with the timer driver (std::logic_error otherwise). Movable until awaited.
template <class R>
class [[nodiscard]] Limited {
public:
    explicit Limited(Shared<detail::LimitedStore<R>> computation) noexcept {
        wait_.hold(std::move(computation));
    }
    Limited(Limited&&) = default;
    Limited& operator=(Limited&&) = delete;

    /// The earliest of the given deadlines and timeouts applies, counted from the start of the
    /// wait; a later stop token replaces an earlier one.
    Limited with_timeout(std::chrono::nanoseconds timeout) && {
        limit_.set_timeout(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
        return std::move(*this);
    }
    Limited with_deadline(std::chrono::steady_clock::time_point deadline) && {
        limit_.set_deadline(deadline);
        return std::move(*this);
    }
    Limited with_stop(std::stop_token token) && {
        limit_.set_stop(std::move(token));
        return std::move(*this);
    }

    bool await_ready() { return limit_.begin() || wait_.ready(); }
    bool await_suspend(runtime::detail::Resumable awaiter) {
        return limit_.suspend(wait_, awaiter);
    }
    R await_resume() {
        switch (limit_.end()) {
            case runtime::detail::WaitEnd::deadline:
                wait_.leave();
                throw runtime::TimedOut();
            case runtime::detail::WaitEnd::stop:
                wait_.leave();
                throw runtime::Cancelled();
            default:
                if constexpr (std::is_void_v<R>) {
                    wait_.take();
                } else {
                    return wait_.take();
                }
        }
    }

private:
    detail::ConsumingWait<detail::LimitedStore<R>> wait_;
    runtime::detail::LimitedWait limit_;
};

namespace detail {

template <class Awaitable>
auto limited(Awaitable&& awaitable) {
    using A = std::remove_cvref_t<Awaitable>;
    using R = await_result_t<A>;
    return Limited<R>(
        Shared<LimitedStore<R>>(run_limited<A, R>(std::forward<Awaitable>(awaitable))));
}

}  // namespace detail

/// `awaitable`, given up with runtime::TimedOut once `timeout` has passed from the start of the
/// wait: `co_await timeout(fetch_page(), 50ms)`. Takes the awaitable (a task, a sleep, any
/// movable awaitable) by value. An awaitable with limits of its own, such as a map's call, gets
/// its own `with_timeout`, so it stays without a frame; otherwise see `Limited`.
template <class Awaitable>
auto timeout(Awaitable awaitable, std::chrono::nanoseconds timeout) {
    if constexpr (detail::HasOwnLimits<Awaitable>) {
        return std::move(awaitable).with_timeout(timeout);
    } else {
        return detail::limited(std::move(awaitable)).with_timeout(timeout);
    }
}

/// `awaitable`, given up with runtime::Cancelled once a stop is requested on `token`. As
/// `timeout` for the rest.
template <class Awaitable>
auto with_stop(Awaitable awaitable, std::stop_token token) {
    if constexpr (detail::HasOwnLimits<Awaitable>) {
        return std::move(awaitable).with_stop(std::move(token));
    } else {
        return detail::limited(std::move(awaitable)).with_stop(std::move(token));
    }
}

}  // namespace inflight::combinators
