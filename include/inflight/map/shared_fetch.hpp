#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/combinators/shared.hpp"
#include "inflight/map/empty_fetch_error.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight {

/// A handle to one fetch: a `Shared` computation yielding its `FetchOutcome`. The map's entry
/// holds one handle and never waits on it; every caller waiting on the fetch holds another.
template <class E, class T = Bytes>
using SharedFetch = combinators::Shared<FetchOutcome<E, T>>;

namespace detail {

// Wraps an error once, in a new shared handle, before the outcome is stored.
template <class E, class T>
struct ToOutcome {
    FetchOutcome<E, T> operator()(FetchResult<E, T>&& result) const {
        if (result.index() == 0) {
            return FetchOutcome<E, T>::success(std::get<0>(std::move(result)));
        }
        return FetchOutcome<E, T>::failure(
            std::make_shared<const E>(std::get<1>(std::move(result))));
    }
};

// An awaitable that is ready at once and throws `error`: the fetch of a computation that stands
// for an exception raised before any fetch existed.
template <class R>
struct Rethrowing {
    std::exception_ptr error;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    R await_resume() const { std::rethrow_exception(error); }
};

template <class Fetch>
inline constexpr bool is_task = false;
template <class S>
inline constexpr bool is_task<runtime::Task<S>> = true;

// The computation behind a new entry whose fetch is some other awaitable: waits for it, then
// converts its result. It owns the fetch, so it can outlive the caller that created it.
template <class E, class T, class Fetch>
runtime::Task<FetchResult<E, T>> run_fetch(Fetch fetch) {
    if constexpr (is_task<Fetch>) {
        if (!fetch) throw EmptyFetchError();
    }
    co_return co_await std::move(fetch);
}

}  // namespace detail

/// A new, unstarted shared fetch around the future that a factory returned. A task yielding a
/// `FetchResult` becomes the shared computation itself, without a frame around it.
template <class E, class T = Bytes, class Fetch>
SharedFetch<E, T> make_shared_fetch(Fetch fetch) {
    if constexpr (std::is_same_v<Fetch, runtime::Task<FetchResult<E, T>>>) {
        // An empty task would be resumed as a null frame: its fetch fails instead.
        if (!fetch) fetch = detail::run_fetch<E, T>(std::move(fetch));
        return SharedFetch<E, T>(std::move(fetch), detail::ToOutcome<E, T>{});
    } else {
        return SharedFetch<E, T>(detail::run_fetch<E, T>(std::move(fetch)),
                                 detail::ToOutcome<E, T>{});
    }
}

}  // namespace inflight
