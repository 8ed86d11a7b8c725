#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/sharded_table.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/map_key.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/role.hpp"
#include "inflight/map/shared_fetch.hpp"
#include "inflight/runtime/detail/clock_math.hpp"
#include "inflight/runtime/left_early.hpp"

namespace inflight::threads {

/// A callable that runs one fetch on the calling thread: invoked at most once, by value and with
/// no arguments, it returns the fetch's `FetchResult<E, T>` (or throws).
template <class F, class E, class T = Bytes>
concept FetchFunction = std::move_constructible<F> && std::invocable<F&&> &&
    std::convertible_to<std::invoke_result_t<F&&>, FetchResult<E, T>>;

namespace detail {

// One fetch in flight and the callers blocked on it. The first caller runs the fetch on its own
// thread; when it ends, its entry leaves the map first, then the outcome (or exception) is stored
// once and every caller blocked on it is woken, each taking its own copy (the last one to read
// it takes the stored outcome itself). A fetch whose thread left it (a thread exiting or
// cancelled mid-fetch) ends lost: its callers take it over.
template <class E, class T>
class Flight {
public:
    // Under the map's lock, while the entry stands: one more caller will read the end.
    void join() noexcept { readers_.fetch_add(1, std::memory_order_relaxed); }
    // A caller that joined and will not read the end (it left at its limit).
    void leave() noexcept { readers_.fetch_sub(1, std::memory_order_relaxed); }
    // Whether any caller that joined may still read the end. Once the entry is gone nobody joins,
    // so a false here stays false.
    bool awaited() const noexcept { return readers_.load(std::memory_order_relaxed) != 0; }

    // Stores the end and wakes every waiter; once. The flight ends whatever storing does: a
    // value whose move throws ends it with that exception instead.
    void finish(std::exception_ptr error, std::optional<FetchOutcome<E, T>>&& outcome) noexcept {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            if (!error_ && outcome) {
                try {
                    outcome_.emplace(std::move(*outcome));
                } catch (...) {
                    error_ = std::current_exception();
                }
            }
            done_ = true;
        }
        ended_.notify_all();
    }
    // Ends the flight without an outcome: the thread running the fetch left it.
    void lose() noexcept {
        {
            std::lock_guard lock(mutex_);
            lost_ = true;
            done_ = true;
        }
        ended_.notify_all();
    }

    // Blocks until the end, the deadline or a stop on `stop`, whichever comes first; true at the
    // end. A deadline or stop that comes together with the end yields to it.
    bool wait(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        const auto done = [this] { return done_; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            return ended_.wait(lock, stop, done);
        }
        return ended_.wait_until(lock, stop, deadline, done);
    }

    // Precondition: wait returned true. Whether the fetch was lost: the caller takes it over
    // and reads nothing here.
    bool lost() const {
        std::lock_guard lock(mutex_);
        return lost_;
    }

    // Precondition: wait returned true, for a caller that joined and was not lost. The caller's
    // own copy, with its role; the last reader takes the stored outcome.
    FetchOutcome<E, T> outcome(Role role) {
        std::lock_guard lock(mutex_);
        const bool last = readers_.fetch_sub(1, std::memory_order_relaxed) == 1;
        if (error_) std::rethrow_exception(error_);
        FetchOutcome<E, T> mine = last ? std::move(*outcome_) : *outcome_;
        inflight::detail::OutcomeRole::set(mine, role);
        return mine;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any ended_;
    // The callers that joined and may still read the end: raised under the map's lock, lowered
    // by each reader (under mutex_) and each caller that leaves.
    std::atomic<std::size_t> readers_{0};
    bool done_ = false;                          // guarded by mutex_
    bool lost_ = false;                          // guarded by mutex_
    std::exception_ptr error_;                   // guarded by mutex_
    std::optional<FetchOutcome<E, T>> outcome_;  // guarded by mutex_
};

// The flight this thread is running the fetch of, if any: a fetch that asks its own map for its
// own URL would wait for itself for ever.
inline thread_local const void* running_flight = nullptr;

}  // namespace detail

/// Coalesces concurrent fetches of the same URL for plain threads: while a fetch for a URL is in
/// flight, every further caller blocks until it ends and receives its outcome instead of running
/// another. The first caller of a URL runs its callable on its own thread; when the fetch ends
/// its entry leaves the map, then its outcome (bytes or error value, or its exception, the same
/// exception_ptr for every caller) goes to every caller blocked on it. Nothing is cached: a call
/// after the end runs its callable afresh.
///
/// Keys, hash, lock, poisoned mark, outcome, roles and counts are those of
/// `inflight::InflightMap`: exact URL bytes (or any `Key` and `Hash` that map takes), a SipHash
/// keyed per map, a table split into shards
/// whose locks are held only for table work (never while a fetch runs, so a fetch may call the
/// map for other URLs), poisoned whole when any shard is. A caller may give
/// up on its own, at a deadline (runtime::TimedOut) or when a stop is requested on its token
/// (runtime::Cancelled), while the fetch runs on for the others; the caller that runs the fetch
/// waits for it whatever its limits. A fetch whose thread leaves it (`pthread_exit`, or a
/// cancellation at a cancellation point inside the callable) is lost: its entry goes, the thread's
/// unwinding goes on, and the callers blocked on it take it over, as on the coroutine map (the
/// first to get there runs its own callable, the others join that fetch). Safe from any number of
/// threads; the map must outlive every call on it.
template <class E, class T = Bytes, class Key = std::string, class Hash = KeyedHash>
class InflightMap {
    static_assert(MapKey<Key, Hash>,
                  "a map's key needs a view (KeyView) that compares with ==, a key built from "
                  "that view, and a hash: KeyedHash over the view's bytes (a std::string_view, or "
                  "a type without padding), or one of the user's returning std::size_t");

public:
    using Clock = std::chrono::steady_clock;
    using key_type = Key;
    /// What calls pass to name a key: `KeyView<Key>::type` (std::string_view for a URL).
    using key_view_type = key_view_t<Key>;
    /// How calls take it: by value when it is trivially copyable, by reference otherwise.
    using key_arg_type = std::conditional_t<std::is_trivially_copyable_v<key_view_type>,
                                            key_view_type, const key_view_type&>;

    InflightMap() = default;
    InflightMap(const InflightMap&) = delete;
    InflightMap& operator=(const InflightMap&) = delete;

    /// The outcome of the fetch for `url`: blocks until the fetch in flight for it ends, or, when
    /// there is none, runs `fetch` on this thread. Throws the fetch's exception (every caller of
    /// that fetch the same object), PoisonedError on a poisoned map, and ReentrantCallError when
    /// a fetch asks for its own URL. Its outcome's `role()` says whether this call ran the fetch.
    template <class Fetch>
    requires FetchFunction<Fetch, E, T> FetchOutcome<E, T> get_or_fetch(key_arg_type url,
                                                                        Fetch fetch) {
        return call(url, std::move(fetch), Clock::time_point::max(), {});
    }
    /// The same; a caller that joined a fetch gives up with runtime::TimedOut once `timeout` has
    /// passed, or with runtime::Cancelled once a stop is requested on `stop`.
    template <class Fetch>
    requires FetchFunction<Fetch, E, T> FetchOutcome<E, T> get_or_fetch(
        key_arg_type url, Fetch fetch, std::chrono::nanoseconds timeout,
        std::stop_token stop = {}) {
        return call(url, std::move(fetch),
                    runtime::detail::saturating_deadline(Clock::now(), timeout), std::move(stop));
    }
    /// The same with a deadline, and optionally a stop token.
    template <class Fetch>
    requires FetchFunction<Fetch, E, T> FetchOutcome<E, T> get_or_fetch_until(
        key_arg_type url, Fetch fetch, Clock::time_point deadline, std::stop_token stop = {}) {
        return call(url, std::move(fetch), deadline, std::move(stop));
    }

    /// Removes the entry for `url` now, ended or not; the next call runs a fresh fetch, and the
    /// callers already blocked on the forgotten one still receive its outcome.
    void forget(const key_view_type& url) {
        std::shared_ptr<Flight> removed;  // released after the lock
        const Hashed key = table_.hashed(url);
        table_.locked(key.hash, [&](Shard& shard) {
            Node* found = shard.find(key);
            if (!found) return;
            removed = std::move(found->value);
            shard.erase(*found);
            Shard::bump(shard.counts.forgotten);
        });
    }

    /// The map's counts, read without its locks (see MapStats; `lost` counts the fetches whose
    /// thread left them mid-fetch, by `pthread_exit` or a cancellation).
    MapStats stats() const noexcept {
        MapStats stats = counters_.snapshot();
        table_.add_counts(stats);
        return stats;
    }

    /// The number of fetches in flight. Throws PoisonedError on a poisoned map.
    std::size_t in_flight_count() { return table_.size(); }

private:
    using Flight = detail::Flight<E, T>;
    using Table = inflight::detail::ShardedTable<std::shared_ptr<Flight>, Key, Hash>;
    using Shard = typename Table::Shard;
    using Node = typename Table::Node;
    using Hashed = typename Table::Hashed;
    // A URL's hashed view goes by value, which its miss path measured faster than a reference.
    using HashedArg =
        std::conditional_t<std::is_trivially_copyable_v<Hashed>, Hashed, const Hashed&>;

    template <class Fetch>
    FetchOutcome<E, T> call(key_arg_type url, Fetch fetch, Clock::time_point deadline,
                            std::stop_token stop) {
        if (stop.stop_requested()) {
            counters_.bump(counters_.left_early);
            throw runtime::Cancelled();
        }
        const Hashed key = table_.hashed(url);
        // A joined fetch whose thread left it is taken over: the call looks the URL up again and
        // joins the fetch another of its callers started, or runs its own.
        for (;;) {
            Role role = Role::started;
            // Nothing that throws under the lock may poison the map: the table is unchanged when
            // an allocation fails, so that exception fails this call alone, after the lock.
            std::exception_ptr table_failure;
            std::shared_ptr<Flight> flight =
                table_.locked(key.hash, [&](Shard& shard) -> std::shared_ptr<Flight> {
                    Shard::bump(shard.counts.calls);
                    if (Node* found = shard.find(key)) {
                        Shard::bump(shard.counts.joins);
                        role = Role::joined;
                        found->value->join();
                        return found->value;
                    }
                    try {
                        auto made = std::make_shared<Flight>();
                        // Every entry counts in the peak: its fetch runs on this thread while it is
                        // held.
                        shard.hold(shard.insert(key, made));
                        Shard::bump(shard.counts.fetches_started);
                        return made;
                    } catch (...) {
                        table_failure = std::current_exception();
                        return nullptr;
                    }
                });
            if (table_failure) std::rethrow_exception(table_failure);
            if (role == Role::started) return run(key, std::move(flight), std::move(fetch));
            if (flight.get() == detail::running_flight) {
                flight->leave();
                throw ReentrantCallError();
            }
            if (!flight->wait(deadline, stop)) {
                flight->leave();
                counters_.bump(counters_.left_early);
                if (stop.stop_requested()) throw runtime::Cancelled();
                throw runtime::TimedOut();
            }
            if (!flight->lost()) return flight->outcome(Role::joined);
            flight->leave();
        }
    }

    // Marks the flight this thread runs for one scope, however the scope is left.
    class Running {
    public:
        explicit Running(const Flight* flight) noexcept
            : outer_(std::exchange(detail::running_flight, flight)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running() { detail::running_flight = outer_; }

    private:
        const void* outer_;
    };

    // Runs the fetch on this thread, then ends its flight: the entry goes first, so that no
    // caller joins a fetch that has ended, then every waiter gets the end. When some caller
    // joined, this one returns a copy and the flight keeps the outcome for them; otherwise this
    // one returns the outcome itself. Whatever copying does, the flight ends: a copy that throws
    // fails this caller alone.
    template <class Fetch>
    FetchOutcome<E, T> run(HashedArg key, std::shared_ptr<Flight> flight, Fetch fetch) {
        std::exception_ptr error;
        std::optional<FetchOutcome<E, T>> outcome;
        {
            const Running running(flight.get());
            try {
                outcome.emplace(
                    inflight::detail::ToOutcome<E, T>{}(FetchResult<E, T>(std::move(fetch)())));
            } catch (...) {
                error = std::current_exception();
                if (!error) {
                    // No C++ exception: the thread's forced unwind (pthread_exit, or cancelled at
                    // a cancellation point), which is leaving the fetch. Its callers take it
                    // over, and the unwind goes on, as it must.
                    counters_.bump(counters_.lost);
                    remove(key, *flight);
                    flight->lose();
                    throw;
                }
            }
        }
        if (error) {
            counters_.bump(counters_.ended_with_exception);
        } else if (outcome->is_err()) {
            counters_.bump(counters_.ended_with_error);
        }
        remove(key, *flight);
        if (error || !flight->awaited()) {
            flight->finish(error, std::nullopt);
            if (error) std::rethrow_exception(error);
            inflight::detail::OutcomeRole::set(*outcome, Role::started);
            return std::move(*outcome);
        }
        std::optional<FetchOutcome<E, T>> own;
        std::exception_ptr own_failure;
        try {
            own.emplace(*outcome);
        } catch (...) {
            own_failure = std::current_exception();
        }
        flight->finish(nullptr, std::move(outcome));
        if (own_failure) std::rethrow_exception(own_failure);
        inflight::detail::OutcomeRole::set(*own, Role::started);
        return std::move(*own);
    }

    // Removes `flight`'s entry, unless it was forgotten (a newer entry may stand there). On a
    // poisoned map the entry stays: no call can reach it any more.
    void remove(HashedArg key, const Flight& flight) noexcept {
        std::shared_ptr<Flight> removed;  // released after the lock
        try {
            table_.locked(key.hash, [&](Shard& shard) {
                Node* found = shard.find(key);
                if (!found || found->value.get() != &flight) return;
                removed = std::move(found->value);
                shard.erase(*found);
            });
        } catch (const PoisonedError&) {
        }
    }

    friend struct inflight::detail::TableProbe;
    Table table_;
    inflight::detail::MapCounters counters_;
};

}  // namespace inflight::threads
