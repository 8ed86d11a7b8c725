#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inflight/asio/detail/flight.hpp"
#include "inflight/asio/detail/flight_table.hpp"
#include "inflight/asio/detail/handler_waiter.hpp"
#include "inflight/map/detail/co_await_temporaries.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/map_key.hpp"
#include "inflight/map/map_stats.hpp"

namespace inflight::asio {

namespace detail {

template <class A, class E, class T>
inline constexpr bool is_fetch_awaitable = false;

template <class R, class E, class T>
inline constexpr bool
    is_fetch_awaitable<::boost::asio::awaitable<R, ::boost::asio::any_io_executor>, E, T> =
        std::convertible_to<R, FetchResult<E, T>>;

}  // namespace detail

/// A callable that starts one fetch on Asio: invoked at most once, by value and with no
/// arguments, it returns a `::boost::asio::awaitable` that yields a `FetchResult<E, T>`.
template <class F, class E, class T = Bytes>
concept FetchFactory = std::move_constructible<F> && std::invocable<F&&> &&
    detail::is_fetch_awaitable<std::invoke_result_t<F&&>, E, T>;

/// Coalesces concurrent fetches of the same URL for callers on any io_context and thread: while
/// a fetch for a URL is in flight, every further caller joins it instead of starting another, and
/// all of them receive its outcome. When the fetch ends its entry leaves the map and its outcome
/// goes to every caller waiting then; a later call starts afresh, so nothing is cached, neither
/// values nor errors nor exceptions.
///
/// Fetches run by themselves on the map's executor (`co_spawn`), started by the call that found
/// no entry, after that call has returned; the fetch's coroutine frame belongs to that spawned
/// coroutine, never to a caller, so no caller's leaving can end it. Each caller completes on its
/// own associated executor (the map's executor when it has none), never on the thread that ended
/// the fetch. A caller cancelled through its associated cancellation slot leaves alone, with
/// `operation_aborted`; the fetch runs on for the others, and when every caller has left it still
/// runs to its end, holding its entry so that later callers join it.
///
/// Keys, hash, lock and poisoned mark are those of `inflight::InflightMap`: exact URL bytes (or
/// any `Key` and `Hash` that map takes), a
/// SipHash keyed per map, one lock held only for table work. A factory that throws while the map
/// invokes it poisons the map: every later call completes with `PoisonedError` ("inflight map
/// mutex poisoned"), and `in_flight_count` throws it; any other failure of the table work (a
/// `std::bad_alloc`) fails that call alone. The map may be destroyed while fetches are in
/// flight: they run on and their callers still receive their outcomes.
template <class E, class T = Bytes, class Key = std::string, class Hash = KeyedHash>
class InflightMap {
    static_assert(MapKey<Key, Hash>,
                  "a map's key needs a view (KeyView) that compares with ==, a key built from "
                  "that view, and a hash: KeyedHash over the view's bytes (a std::string_view, or "
                  "a type without padding), or one of the user's returning std::size_t");

public:
    using executor_type = ::boost::asio::any_io_executor;
    using outcome_type = FetchOutcome<E, T>;
    using key_type = Key;
    /// What calls pass to name a key: `KeyView<Key>::type` (std::string_view for a URL).
    using key_view_type = key_view_t<Key>;

    /// An empty map whose fetches run on `fetch_executor`.
    explicit InflightMap(executor_type fetch_executor)
        : executor_(std::move(fetch_executor)),
          table_(std::make_shared<detail::FlightTable<E, T, Key, Hash>>()) {}
    InflightMap(const InflightMap&) = delete;
    InflightMap& operator=(const InflightMap&) = delete;

    /// The executor that fetches run on.
    executor_type get_executor() const noexcept { return executor_; }

    /// The outcome of the fetch for `url`: joins the fetch in flight for it, or, when there is
    /// none, invokes `factory` (once, under the map's lock) and starts the fetch it returns on
    /// the map's executor, after this call has returned. The factory of a call that joins is
    /// released uninvoked. The URL is copied (a `Key` is built from the view, once per call).
    ///
    /// Completion signature `void(std::exception_ptr, FetchOutcome<E, T>)`: a fetch's error
    /// value arrives as a failure outcome; the exception is set when the fetch threw (every
    /// waiter of that fetch receives the same exception_ptr), when the caller was cancelled
    /// (`boost::system::system_error` with `operation_aborted`), when the map's executor shut
    /// down before the fetch ended (`combinators::ComputationLost`), when the factory threw (its
    /// exception; the map is poisoned from then on), when the map is poisoned
    /// (`PoisonedError`) and when a factory calls back into its own map
    /// (`ReentrantCallError`). With an exception the outcome is a placeholder.
    ///
    /// Works with any completion token: `use_awaitable` (the outcome is what `co_await` yields,
    /// the exception what it throws), `deferred`, `use_future` and plain callbacks. Initiation
    /// happens when the token initiates (at once for callbacks and futures, at the first
    /// `co_await` or invocation otherwise); the handler never runs inside it. The outcome's
    /// `role()` says whether this caller started the fetch or joined it.
    ///
    /// GCC before 13 frees twice what a lambda or a braced aggregate owns when it is built
    /// inside a `co_await` expression, whatever the callee does with it; with that compiler a
    /// factory that is a lambda or an aggregate must be trivially destructible (capture
    /// references, pointers or views), and any other factory needs a constructor of its own,
    /// exactly as for `inflight::InflightMap`.
    template <class Factory,
              class CompletionToken = ::boost::asio::default_completion_token_t<executor_type>>
    requires FetchFactory<Factory, E, T>
    auto async_get_or_fetch(const key_view_type& url, Factory factory,
                            CompletionToken&& token = {}) {
        static_assert(!inflight::detail::duplicated_in_co_await<Factory>,
                      "GCC before 13 frees twice what a lambda or braced aggregate owns when it "
                      "is built inside a co_await expression: with this compiler, capture only "
                      "references, pointers or views in the factory (such as [&url]), or make "
                      "it a class with a constructor (struct Download { explicit "
                      "Download(std::string url); ... })");
        return ::boost::asio::async_initiate<CompletionToken,
                                             void(std::exception_ptr, outcome_type)>(
            Initiation{executor_, table_}, token, Key(url), std::move(factory));
    }

    /// The number of fetches in flight: started and not yet ended, whether or not anyone still
    /// waits on them. Throws PoisonedError on a poisoned map.
    std::size_t in_flight_count() { return table_->size(); }

    /// Removes the entry for `url` now, whether its fetch has ended or not; does nothing if there
    /// is none. The next call for `url` starts a fresh fetch; the callers already waiting on the
    /// forgotten fetch still receive its end, which leaves any newer entry alone. The forgotten
    /// fetch runs to its end. Throws PoisonedError on a poisoned map.
    void forget(const key_view_type& url) { table_->forget(url); }

    /// The map's counts, read without its lock (see MapStats); `left_early` counts the callers
    /// that left through their cancellation slot, `lost` the fetches whose executor shut down.
    MapStats stats() const noexcept { return table_->stats(); }

private:
    struct Initiation {
        executor_type executor;
        std::shared_ptr<detail::FlightTable<E, T, Key, Hash>> table;

        template <class Handler, class Factory>
        void operator()(Handler&& handler, Key url, Factory factory) const {
            using Waiter =
                detail::HandlerWaiter<outcome_type, std::decay_t<Handler>, executor_type>;
            auto waiter = std::make_shared<Waiter>(std::forward<Handler>(handler), executor);
            waiter->connect_cancellation();
            auto started = [&] {
                try {
                    return table->join_or_start(url, factory, waiter);
                } catch (...) {
                    // Refused or poisoned: the waiter is registered nowhere, so it completes here.
                    waiter->complete(std::current_exception(), std::nullopt, true);
                    return decltype(table->join_or_start(url, factory, waiter))();
                }
            }();
            if (started) {
                detail::start_fetch<E, T>(executor, table, std::move(started->first),
                                          std::move(started->second));
            }
        }
    };

    executor_type executor_;
    std::shared_ptr<detail::FlightTable<E, T, Key, Hash>> table_;
};

}  // namespace inflight::asio
