#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inflight/asio/detail/flight.hpp"
#include "inflight/combinators/shared.hpp"
#include "inflight/map/detail/factory_guard.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/sharded_table.hpp"
#include "inflight/map/map_key.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/role.hpp"
#include "inflight/map/shared_fetch.hpp"

namespace inflight::asio::detail {

// A flight and the key of the entry that holds it, by which its end finds that entry.
template <class Outcome, class Key>
class KeyedFlight : public Flight<Outcome> {
public:
    KeyedFlight(Key key, std::uint32_t hash,
                std::shared_ptr<inflight::detail::MapCounters> counters)
        : Flight<Outcome>(std::move(counters)), key_(std::move(key)), hash_(hash) {}

    const Key& key() const noexcept { return key_; }
    std::uint32_t hash() const noexcept { return hash_; }

private:
    const Key key_;
    const std::uint32_t hash_;
};

// The map's table on Asio: key (a URL by default) to flight, in the map's sharded table (a lock and
// poisoned mark per shard, poisoned whole when any shard is), keyed with the map's own hash. It
// lives behind a shared pointer so that a fetch ending after the map was destroyed finds it gone
// instead of dangling; flights refer to it only weakly.
template <class E, class T, class Key = std::string, class Hash = KeyedHash>
class FlightTable {
public:
    using Outcome = FetchOutcome<E, T>;
    using Flight = KeyedFlight<Outcome, Key>;

private:
    using Table = inflight::detail::ShardedTable<std::shared_ptr<Flight>, Key, Hash>;
    using Shard = typename Table::Shard;
    using Node = typename Table::Node;
    using Hashed = typename Table::Hashed;

public:
    FlightTable() : counters_(std::make_shared<inflight::detail::MapCounters>()) {}
    FlightTable(const FlightTable&) = delete;
    FlightTable& operator=(const FlightTable&) = delete;

    // Registers `waiter` on the flight held for `url`, or, when there is none, invokes
    // `factory` (once, under the lock, refusing its calls back into the map) and holds a new
    // flight. Returns the new flight and its fetch, for the caller to start after the lock;
    // nothing when the waiter joined. Throws what the factory throws (which poisons the map),
    // PoisonedError, ReentrantCallError, or what failed in the table work (which registered the
    // waiter nowhere and changed nothing).
    template <class Factory>
    auto join_or_start(const Key& url, Factory& factory, std::shared_ptr<Waiter<Outcome>> waiter)
        -> std::optional<std::pair<std::shared_ptr<Flight>, std::invoke_result_t<Factory&&>>> {
        using Started = std::pair<std::shared_ptr<Flight>, std::invoke_result_t<Factory&&>>;
        const Hashed key = table_.hashed(KeyView<Key>::of(url));
        // Only the factory's own exception poisons the map: the table work around it (the
        // waiter's registration, the flight, the key's copies, the insertion) leaves the table as
        // it was when it throws (a std::bad_alloc, say), so that exception is rethrown after the
        // lock instead, and fails this call alone.
        std::exception_ptr table_failure;
        std::optional<Started> started =
            locked(key.hash, [&](Shard& shard) -> std::optional<Started> {
                Shard::bump(shard.counts.calls);
                if (Node* found = shard.find(key)) {
                    try {
                        waiter->set_role(Role::joined);
                        found->value->add(std::move(waiter));
                    } catch (...) {
                        table_failure = std::current_exception();
                        return std::nullopt;
                    }
                    Shard::bump(shard.counts.joins);
                    return std::nullopt;
                }
                auto fetch = [&] {
                    inflight::detail::InvokingFactory invoking(this);
                    return std::move(factory)();
                }();
                try {
                    auto flight = std::make_shared<Flight>(Key(key.text), key.hash, counters_);
                    waiter->set_role(Role::started);
                    flight->add(waiter);
                    // Every entry counts in the peak: its fetch runs by itself, after this call.
                    shard.hold(shard.insert(key, flight));
                    Shard::bump(shard.counts.fetches_started);
                    return Started(std::move(flight), std::move(fetch));
                } catch (...) {
                    table_failure = std::current_exception();
                    return std::nullopt;
                }
            });
        if (table_failure) std::rethrow_exception(table_failure);
        return started;
    }

    // Removes the entry of `flight`, once its fetch has ended. On a poisoned map the entry stays:
    // no call can reach it any more, and the fetch's waiters still receive its end.
    void erase(const Flight& flight) noexcept {
        std::shared_ptr<Flight> removed;  // released after the lock
        const Hashed key{KeyView<Key>::of(flight.key()), flight.hash()};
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

    // Removes the entry for `url` now, ended or not. Its waiters still receive its end, and
    // that end leaves a newer entry for `url` alone (erase checks whose entry it is).
    void forget(const key_view_t<Key>& url) {
        std::shared_ptr<Flight> removed;  // released after the lock
        const Hashed key = table_.hashed(url);
        locked(key.hash, [&](Shard& shard) {
            Node* found = shard.find(key);
            if (!found) return;
            removed = std::move(found->value);
            shard.erase(*found);
            Shard::bump(shard.counts.forgotten);
        });
    }

    std::size_t size() {
        inflight::detail::refuse_reentrant_call(this);
        return table_.size();
    }

    MapStats stats() const noexcept {
        MapStats stats = counters_->snapshot();
        table_.add_counts(stats);
        return stats;
    }

private:
    template <class Body>
    auto locked(std::uint32_t hash, Body&& body)
        -> decltype(std::forward<Body>(body)(std::declval<Shard&>())) {
        inflight::detail::refuse_reentrant_call(this);
        return table_.locked(hash, std::forward<Body>(body));
    }

    Table table_;
    // Shared with the flights, which count their waiters leaving and their ends.
    const std::shared_ptr<inflight::detail::MapCounters> counters_;
};

inline bool is_lost(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const combinators::ComputationLost&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Ends a flight: its entry leaves the map first, then its waiters receive the end, counted
// once per flight.
template <class E, class T, class Key, class Hash>
void end_flight(const std::weak_ptr<FlightTable<E, T, Key, Hash>>& table,
                KeyedFlight<FetchOutcome<E, T>, Key>& flight, std::exception_ptr error,
                std::type_identity_t<std::optional<FetchOutcome<E, T>>> outcome,
                bool defer = false) {
    if (auto held = table.lock()) held->erase(flight);
    inflight::detail::MapCounters& counters = flight.counters();
    const bool lost = is_lost(error);
    const bool with_error = !error && outcome && outcome->is_err();
    const bool with_exception = error && !lost;
    if (!flight.finish(std::move(error), std::move(outcome), defer)) return;
    if (lost) counters.bump(counters.lost);
    if (with_error) counters.bump(counters.ended_with_error);
    if (with_exception) counters.bump(counters.ended_with_exception);
}

// The completion handler of a fetch's coroutine. The coroutine ends the flight itself; this
// handler only sees the case where it never can: its executor shut down and destroyed it
// unfinished. Then the waiters receive combinators::ComputationLost instead of hanging, and the
// entry goes, so the next call starts afresh.
template <class E, class T, class Key, class Hash>
class FetchEnd {
public:
    FetchEnd(std::weak_ptr<FlightTable<E, T, Key, Hash>> table,
             std::shared_ptr<KeyedFlight<FetchOutcome<E, T>, Key>> flight)
        : table_(std::move(table)), flight_(std::move(flight)) {}
    FetchEnd(FetchEnd&&) noexcept = default;
    FetchEnd& operator=(FetchEnd&&) = delete;
    ~FetchEnd() {
        if (!flight_) return;  // moved from
        try {
            // Deferred: this runs while an io_context is being destroyed.
            end_flight(table_, *flight_, std::make_exception_ptr(combinators::ComputationLost()),
                       std::nullopt, true);
        } catch (...) {  // out of memory: nothing else can be done for the waiters here
        }
    }

    void operator()(std::exception_ptr error) {
        auto flight = std::move(flight_);
        // Only an exception raised while ending the flight gets here; the first end wins.
        if (error) end_flight(table_, *flight, std::move(error), std::nullopt);
    }

private:
    std::weak_ptr<FlightTable<E, T, Key, Hash>> table_;
    std::shared_ptr<KeyedFlight<FetchOutcome<E, T>, Key>> flight_;
};

// The fetch as it runs on the map's executor. It starts with a post, so that neither the fetch
// nor its end ever runs inside the call that started it (co_spawn would start it inline on the
// executor's own thread). An exception from the fetch is its end like any outcome.
template <class E, class T, class Key, class Hash, class Fetch>
::boost::asio::awaitable<void> run_fetch(
    Fetch fetch, std::weak_ptr<FlightTable<E, T, Key, Hash>> table,
    std::shared_ptr<KeyedFlight<FetchOutcome<E, T>, Key>> flight) {
    co_await ::boost::asio::post(::boost::asio::use_awaitable);
    std::exception_ptr error;
    std::optional<FetchOutcome<E, T>> outcome;
    try {
        FetchResult<E, T> result = co_await std::move(fetch);
        outcome.emplace(inflight::detail::ToOutcome<E, T>{}(std::move(result)));
    } catch (...) {
        error = std::current_exception();
    }
    end_flight(table, *flight, std::move(error), std::move(outcome));
}

// Starts `fetch` for `flight` on `executor`; if it cannot be started, ends the flight with that
// exception.
template <class E, class T, class Key, class Hash, class Executor, class Fetch>
void start_fetch(const Executor& executor,
                 const std::shared_ptr<FlightTable<E, T, Key, Hash>>& table,
                 std::shared_ptr<KeyedFlight<FetchOutcome<E, T>, Key>> flight, Fetch fetch) {
    try {
        ::boost::asio::co_spawn(executor,
                                run_fetch<E, T, Key, Hash>(std::move(fetch), table, flight),
                                FetchEnd<E, T, Key, Hash>(table, flight));
    } catch (...) {
        // Deferred: this is inside the initiating call, where no handler may run.
        end_flight(std::weak_ptr<FlightTable<E, T, Key, Hash>>(table), *flight,
                   std::current_exception(), std::nullopt, true);
    }
}

}  // namespace inflight::asio::detail
