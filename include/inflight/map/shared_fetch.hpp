#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "inflight/combinators/shared.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight {

/// A handle to one fetch: a `Shared` computation yielding its `FetchOutcome`. The map's entry
/// holds one handle and never waits on it; every caller waiting on the fetch holds another.
template <class E>
using SharedFetch = combinators::Shared<FetchOutcome<E>>;

namespace detail {

// The computation behind a new entry: waits for the factory's fetch, then wraps an error once, in
// a new shared handle, before the outcome is stored. It owns the fetch, so it can outlive the
// caller that created it.
template <class E, class Fetch>
runtime::Task<FetchOutcome<E>> run_fetch(Fetch fetch) {
    FetchResult<E> result = co_await std::move(fetch);
    if (result.index() == 0) co_return FetchOutcome<E>::success(std::get<0>(std::move(result)));
    co_return FetchOutcome<E>::failure(std::make_shared<const E>(std::get<1>(std::move(result))));
}

}  // namespace detail

/// A new, unstarted shared fetch around the future that a factory returned.
template <class E, class Fetch>
SharedFetch<E> make_shared_fetch(Fetch fetch) {
    return SharedFetch<E>(detail::run_fetch<E>(std::move(fetch)));
}

}  // namespace inflight
