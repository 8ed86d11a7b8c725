#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/combinators/shared.hpp"
#include "inflight/map/detail/call_key.hpp"
#include "inflight/map/detail/co_await_temporaries.hpp"
#include "inflight/map/detail/factory_guard.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/sharded_table.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/map_key.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/role.hpp"
#include "inflight/map/shared_fetch.hpp"
#include "inflight/runtime/detail/limited_wait.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight {

/// A callable that starts one fetch: invoked at most once, by value and with no arguments, it
/// returns an awaitable (such as a `runtime::Task`) that yields a `FetchResult<E, T>`.
template <class F, class E, class T = Bytes>
concept FetchFactory = std::move_constructible<F> && std::invocable<F&&> &&
    std::convertible_to<combinators::detail::await_result_t<std::invoke_result_t<F&&>>,
                        FetchResult<E, T>>;

/// Coalesces concurrent fetches of the same URL: while a fetch for a URL is held in the map,
/// every further caller joins it instead of starting another, and all of them receive its
/// outcome. As soon as a fetch ends its entry leaves the map, whether anybody waits for it or
/// not, so the next call starts afresh: the map caches neither results nor errors, and a caller
/// never receives an outcome that was ready before it called.
///
/// A fetch yields a value of type `T` (the URL's bytes by default) or an error of type `E`; each
/// caller receives its own copy of the value, so a large value is best shared as a
/// `std::shared_ptr<const X>`.
///
/// Keys are URLs by default, compared by their exact bytes (no normalisation) and hashed with a
/// key drawn per map; `Key` may be any type that `MapKey` accepts, looked up by its
/// `KeyView<Key>::type` and hashed by `Hash` (see map_key.hpp). All
/// operations may be called concurrently from any number of tasks and threads; the map must
/// outlive every call in progress on it (share it through a `std::shared_ptr`). Its table is
/// split by the URL's hash into shards, each under a lock of its own, held only for that shard's
/// table work, never across a suspension point and never while a fetch runs. When a factory
/// throws while the map invokes it under a shard's lock (or calls back into the map), the map is
/// poisoned whole: every later operation on any URL throws `PoisonedError` ("inflight map mutex
/// poisoned").
/// Other failures of the table work (a `std::bad_alloc` making the entry) fail that call alone.
///
/// A fetch ends in one of three ways, and each ends its entry alike: it finishes (bytes or an
/// error value), it aborts (its coroutine throws; a factory that returned an empty task makes its
/// fetch abort with `EmptyFetchError`), or it is lost (the runtime driving it stops running,
/// because its `block_on` returned or it shut down, before the fetch ended). An exception is how
/// network code reports an ordinary failure, so it never sticks to a URL: every caller waiting on
/// the aborted fetch rethrows the one exception object, the next call starts a fresh fetch, and
/// nothing is poisoned. Callers of a lost fetch still waiting on other runtimes take it over:
/// the first to get there invokes its own factory on its own runtime and the others join that
/// fetch (a factory that throws there gives its caller that exception, and poisons the map as
/// any factory that throws does; a caller's deadline or stop token bounds its wait throughout).
/// A caller that cannot (its own factory already ran and no fresh fetch is there to join)
/// throws `combinators::ComputationLost`; none of them hangs, and nothing they hold is freed
/// under them.
template <class E, class T = Bytes, class Key = std::string, class Hash = KeyedHash>
class InflightMap {
    static_assert(MapKey<Key, Hash>,
                  "a map's key needs a view (KeyView) that compares with ==, a key built from "
                  "that view, and a hash: KeyedHash over the view's bytes (a std::string_view, or "
                  "a type without padding), or one of the user's returning std::size_t");

public:
    using key_type = Key;
    /// What calls pass to name a key: `KeyView<Key>::type` (std::string_view for a URL).
    using key_view_type = key_view_t<Key>;
    /// How calls take it: by value when it is trivially copyable (a `std::string_view`, an
    /// integer), by reference otherwise; either way the call borrows what it names.
    using key_arg_type = std::conditional_t<std::is_trivially_copyable_v<key_view_type>,
                                            key_view_type, const key_view_type&>;

    InflightMap() = default;
    // A fetch still held may be ending on another thread: once this returns, its end no longer
    // reaches the map.
    ~InflightMap() {
#ifndef NDEBUG
        // A call still pending would clean up in the freed map when it resumes.
        assert(pending_calls_.load() == 0 &&
               "an InflightMap was destroyed while calls on it are pending: keep the map alive "
               "(share it through a std::shared_ptr) until every call on it has ended");
#endif
        for (std::size_t i = 0; i < Table::shard_count; ++i) {
            // No call is pending, so a shard seen empty gets no entry; one seen holding some may
            // be losing them to fetches ending on other threads, under its lock.
            if (table_.looks_empty(i)) continue;
            typename Table::Entries held;
            table_.locked_even_if_poisoned(i, [&](Shard& shard) noexcept {
                shard.take_all(held);
                held.for_each([](Node& node) { state_of(node.value).forget_observer_key(); });
            });
            held.for_each([](Node& node) { state_of(node.value).stop_observing(); });
        }
    }
    InflightMap(const InflightMap&) = delete;
    InflightMap& operator=(const InflightMap&) = delete;

    template <class Factory>
    class Call;
    template <class Factory>
    class LimitedCall;

    /// The outcome of the fetch for `url`: joins the fetch held for it, or, when there is none,
    /// invokes `factory` (under the lock, once) and holds the new fetch for later callers. The
    /// creator's first wait drives the new fetch inline. Once the outcome is in, the call removes
    /// the finished entry (`cleanup_resolved`) and yields the outcome.
    ///
    /// Returns an awaitable that does nothing until it is `co_await`ed, once; it may be moved
    /// until then (into `join_all`, say), and lives in the awaiting coroutine's frame, so a call
    /// allocates no frame of its own. `url` is borrowed for the whole call: its bytes must stay
    /// where they are, unchanged, until the call has ended (debug builds check this at the
    /// clean-up, and stop with a message); so is a key view that is not trivially copyable
    /// (an integer or other trivially copyable view is held by value). The factory of a call
    /// that joins is released, uninvoked, with the awaitable. A fetch error arrives as a failure
    /// outcome; the call throws only when the map is poisoned, when the factory throws (which
    /// poisons the map and leaves no entry), when the fetch's coroutine throws (that exception,
    /// the same object for every caller of the fetch; the entry goes as after an error value),
    /// or when the fetch is lost with its runtime and this call cannot take it over
    /// (`combinators::ComputationLost`).
    ///
    /// Throws std::length_error, before anything else, for a URL of 4 GiB or more.
    ///
    /// GCC before 13 frees twice what a lambda or a braced aggregate owns when it is built inside
    /// a `co_await` expression, whatever the callee does with it; with that compiler a factory
    /// that is a lambda or an aggregate must be trivially destructible (capture references,
    /// pointers or views), and any other factory needs a constructor of its own. Every such
    /// factory is then safe however the call is written: built in the expression or named and
    /// moved in, returned by a function, wrapped in another awaitable, or moved into `join_all`.
    template <class Factory>
    requires FetchFactory<Factory, E, T> Call<Factory> get_or_fetch(key_arg_type url,
                                                                    Factory factory) {
        static_assert(!detail::duplicated_in_co_await<Factory>,
                      "GCC before 13 frees twice what a lambda or braced aggregate owns when it "
                      "is built inside a co_await expression: with this compiler, capture only "
                      "references, pointers or views in the factory (such as [&url]), or make "
                      "it a class with a constructor (struct Download { explicit "
                      "Download(std::string url); ... })");
        if constexpr (std::is_same_v<key_view_type, std::string_view>) {
            if (url.size() > std::numeric_limits<std::uint32_t>::max()) {
                throw std::length_error("inflight map: a URL of 4 GiB or more");
            }
        }
        return Call<Factory>(*this, url, std::move(factory));
    }

    /// Removes the entry for `url` if its fetch has ended (finished with bytes or an error value,
    /// aborted, or lost); leaves an unfinished one. Judges whatever entry stands under `url` now,
    /// whoever created it. Never rethrows a fetch's exception.
    void cleanup_resolved(const key_view_type& url) {
        cleanup(table_.hashed(url), nullptr);
    }

    /// Removes the entry for `url` now, whether its fetch has finished or not; does nothing if
    /// there is none. The next call for `url` starts a fresh fetch. The callers already waiting
    /// on the forgotten fetch carry it on and receive its outcome; their clean-up leaves any
    /// newer entry for `url` alone. A forgotten fetch that nobody waits on is destroyed where it
    /// stands.
    void forget(const key_view_type& url) {
        std::optional<SharedFetch<E, T>> removed;  // released after the lock: it may hold a frame
        const Hashed key = table_.hashed(url);
        locked(key.hash, [&](Shard& shard) {
            Node* found = shard.find(key);
            if (!found) return;
            removed.emplace(take_entry_locked(shard, *found));
            Shard::bump(shard.counts.forgotten);
        });
        if (removed) let_go(*removed);
    }

    /// The map's counts, read without its locks (see MapStats).
    MapStats stats() const noexcept {
        MapStats stats = counters_.snapshot();
        table_.add_counts(stats);
        return stats;
    }

    /// The number of entries held: running, suspended, or finished and not yet removed.
    std::size_t in_flight_count() {
        detail::refuse_reentrant_call(this);
        return table_.size();
    }

private:
    using Wait = combinators::detail::ConsumingWait<FetchOutcome<E, T>>;
    using Table = detail::ShardedTable<SharedFetch<E, T>, Key, Hash>;
    using Shard = typename Table::Shard;
    using Node = typename Table::Node;
    using Hashed = typename Table::Hashed;

    // `own`: the wait of the call cleaning up, whose fetch alone it may remove; a newer entry
    // for the URL (after `forget`) is not its to judge. Null: whatever entry stands.
    void cleanup(const Hashed& key, const Wait* own) {
        std::optional<SharedFetch<E, T>> removed;  // released after the lock: it may hold the frame
        locked(key.hash, [&](Shard& shard) {
            Node* found = shard.find(key);
            if (!found) return;
            if (own && !own->is_of(found->value)) return;
            if (!found->value.is_finished()) return;
            removed.emplace(take_entry_locked(shard, *found));
        });
        if (removed) let_go(*removed);
    }

    // Counts how a fetch ended, once per fetch, by whoever sees the end first. A fetch that
    // finished with a value has no count, so nobody claims its end (one locked instruction less
    // per call).
    template <class Ended, class Claim>
    void count_end(const Ended& ended, Claim claim) noexcept {
        std::atomic<std::uint64_t>* counter = nullptr;
        try {
            if (!ended.peek()->is_err()) return;
            counter = &counters_.ended_with_error;
        } catch (const combinators::ComputationLost&) {
            counter = &counters_.lost;
        } catch (...) {
            counter = &counters_.ended_with_exception;
        }
        if (claim()) counters_.bump(*counter);
    }
    void note_end(Wait& wait) noexcept {
        if (wait.ready()) count_end(wait, [&] { return wait.claim_end(); });
    }
    void note_end(const SharedFetch<E, T>& fetch) noexcept {
        if (fetch.is_finished()) count_end(fetch, [&] { return Wait::claim_end(fetch); });
    }

    using State = combinators::detail::SharedState<FetchOutcome<E, T>>;
    static State& state_of(const SharedFetch<E, T>& fetch) noexcept {
        return *combinators::detail::SharedAccess<FetchOutcome<E, T>>::state(fetch);
    }

    // Removes an entry from its shard, under the shard's lock. Its fetch's end no longer finds
    // it; the caller hands the handle to let_go after the lock.
    SharedFetch<E, T> take_entry_locked(Shard& shard, Node& found) noexcept {
        SharedFetch<E, T> removed = std::move(found.value);
        state_of(removed).forget_observer_key();
        shard.erase(found);
        return removed;
    }
    // After the lock: the fetch's end is no longer told to this map (which may be gone by
    // then), and its end is counted if it has ended.
    void let_go(const SharedFetch<E, T>& removed) noexcept {
        state_of(removed).stop_observing();
        note_end(removed);
    }

    // Told by a fetch held in the table when it ends, under the fetch's own lock: removes its
    // entry at once, whether or not anybody waits, so that nothing is kept after the end. The
    // handle goes back to the fetch, which releases it after its lock.
    static bool fetch_ended(void* map, State* state) noexcept {
        return static_cast<InflightMap*>(map)->remove_ended(*state);
    }
    // Told by a fetch held in the table when it first suspends: from then on its entry counts
    // in the peak of entries held at once. A fetch that ends within the step that started it
    // never does: counting every entry would move one shared cache line between the cores of
    // every call.
    static bool fetch_suspended(void* map, State* state) noexcept {
        try {
            static_cast<InflightMap*>(map)->locked(state->observer_tag(), [&](Shard& shard) {
                if (auto* node = static_cast<Node*>(const_cast<void*>(state->observer_key()))) {
                    shard.hold(*node);
                }
            });
        } catch (...) {  // a poisoned map counts nothing more
        }
        return false;
    }

    // The hook of a computation that is in no entry.
    static bool ignore_end(void*, State*) noexcept {
        return false;
    }

    // The state's tag is its URL's hash, which names the shard whose lock guards its key: the
    // entry's node.
    bool remove_ended(State& state) noexcept {
        try {
            return locked(state.observer_tag(), [&](Shard& shard) {
                auto* node = static_cast<Node*>(const_cast<void*>(state.observer_key()));
                if (!node) return false;  // removed meanwhile, its let_go still to come
                assert(&state_of(node->value) == &state);
                SharedFetch<E, T> removed = take_entry_locked(shard, *node);
                note_end(removed);
                combinators::detail::SharedAccess<FetchOutcome<E, T>>::disown(removed);
                return true;
            });
        } catch (...) {
            return false;  // a poisoned map keeps its entries
        }
    }

    // Hashed outside the lock, once per look-up.
    Hashed hashed(const key_view_type& url) const noexcept {
        return table_.hashed(url);
    }

    // Runs `body(shard)` under the lock of the shard of `hash` (see ShardedTable::locked),
    // refusing a factory's call back into this map first.
    template <class Body>
    auto locked(std::uint32_t hash, Body&& body)
        -> decltype(std::forward<Body>(body)(std::declval<Shard&>())) {
        detail::refuse_reentrant_call(this);
        return table_.locked(hash, std::forward<Body>(body));
    }

    // A fetch held for `key` that has not ended, to join; none when there is no such fetch.
    std::optional<SharedFetch<E, T>> join_running(const Hashed& key) {
        return locked(key.hash, [&](Shard& shard) -> std::optional<SharedFetch<E, T>> {
            Shard::bump(shard.counts.calls);
            Node* found = shard.find(key);
            if (!found || found->value.is_finished()) return std::nullopt;
            Shard::bump(shard.counts.joins);
            return found->value;
        });
    }

    // Only the factory's own exception poisons the map: the table work after it (the fetch's
    // state, the key's copy, the insertion) leaves the table as it was when it throws (a
    // std::bad_alloc, say), so that exception is rethrown after the lock instead.
    template <class Factory>
    SharedFetch<E, T> join_or_start(const Hashed& key, Factory& factory, Role& role) {
        std::optional<SharedFetch<E, T>> ended;  // released after the lock: it holds a frame
        std::exception_ptr table_failure;
        std::optional<SharedFetch<E, T>> held =
            locked(key.hash, [&](Shard& shard) -> std::optional<SharedFetch<E, T>> {
                Shard::bump(shard.counts.calls);
                if (Node* found = shard.find(key)) {
                    // A fetch that has ended is never joined, even before its end has removed its
                    // entry: its outcome was ready before this call, and the map is no cache.
                    if (!found->value.is_finished()) {
                        Shard::bump(shard.counts.joins);
                        role = Role::joined;
                        return found->value;
                    }
                    ended.emplace(take_entry_locked(shard, *found));
                }
                auto fetch = [&] {
                    detail::InvokingFactory invoking(this);
                    return std::move(factory)();
                }();
                try {
                    SharedFetch<E, T> shared = make_shared_fetch<E, T>(std::move(fetch));
                    Node& entry = shard.insert(key, shared);
                    state_of(shared).observe_end(&fetch_ended, this, &entry, key.hash);
                    state_of(shared).observe_suspension(&fetch_suspended);
                    state_of(shared).let_waiters_take_over();
                    Shard::bump(shard.counts.fetches_started);
                    role = Role::started;
                    return shared;
                } catch (...) {
                    table_failure = std::current_exception();
                    return std::nullopt;
                }
            });
        if (ended) let_go(*ended);
        if (table_failure) std::rethrow_exception(table_failure);
        return std::move(*held);
    }

    friend struct inflight::detail::TableProbe;
    Table table_;
#ifndef NDEBUG
    // Misuse checks of debug builds: calls between their look-up and their end.
    std::atomic<std::size_t> pending_calls_{0};
#endif
    detail::MapCounters counters_;
};

/// The awaitable of one `get_or_fetch` call. `co_await` joins or starts the fetch, waits for its
/// outcome, removes the finished entry and yields the outcome, whose `role()` says whether this
/// call started the fetch or joined it.
///
/// `with_timeout`, `with_deadline` and `with_stop` turn it, before it is awaited, into a
/// `LimitedCall`: the same call, which this caller alone leaves early when its limit comes first.
template <class E, class T, class Key, class Hash>
template <class Factory>
class [[nodiscard]] InflightMap<E, T, Key, Hash>::Call {
public:
    // Precondition: a URL's size fits in 32 bits (get_or_fetch checks it).
    Call(InflightMap& map, const key_view_type& url, Factory factory)
        : key_(url, detail::relocation_tag(this)), factory_(std::move(factory)) {
        wait_.park_owner(&map);
        wait_.on_loss(retry_kind);
    }
    // Only before the call is awaited.
    Call(Call&& other) noexcept(std::is_nothrow_move_constructible_v<Factory>)
        : wait_(std::move(other.wait_)),
          key_(other.key_.view(), detail::relocation_tag(this)),
          factory_(std::move(other.factory_)) {}
    Call& operator=(Call&&) = delete;
    // A call destroyed after its look-up and before its outcome left its fetch early.
    ~Call() {
        if (!(wait_.flags() & looked_up_bit)) {
            disarm_if_byte_copy();
            return;
        }
        if (!wait_.holding()) return;
        InflightMap* const m = map();
        m->counters_.bump(m->counters_.left_early);
        end_pending(m);
    }

    /// Gives up with runtime::TimedOut once `timeout` has passed from the start of the wait.
    LimitedCall<Factory> with_timeout(std::chrono::nanoseconds timeout) && {
        return LimitedCall<Factory>(std::move(*this)).with_timeout(timeout);
    }
    /// Gives up with runtime::TimedOut at `deadline`, on the runtime's timer.
    LimitedCall<Factory> with_deadline(std::chrono::steady_clock::time_point deadline) && {
        return LimitedCall<Factory>(std::move(*this)).with_deadline(deadline);
    }
    /// Gives up with runtime::Cancelled once a stop is requested on `token`.
    LimitedCall<Factory> with_stop(std::stop_token token) && {
        return LimitedCall<Factory>(std::move(*this)).with_stop(std::move(token));
    }

    // The map is looked up here, so that a call whose fetch has finished never suspends.
    bool await_ready() {
        adopt_factory_if_relocated();
        wait_.set_flags(wait_.flags() | looked_up_bit);
        InflightMap* const m = map();
        const Hashed key = m->hashed(url());
        key_.word = key.hash;
        Role role = Role::started;
        wait_.hold(m->join_or_start(key, factory_, role));
        if (role == Role::joined) wait_.set_flags(wait_.flags() | joined_bit);
#ifndef NDEBUG
        ++m->pending_calls_;
#endif
        return wait_.ready() && !wait_.is_lost();
    }
    // A fetch lost before this call could register is taken over here, as a loss while it waits
    // is in retry_after_loss.
    bool await_suspend(runtime::detail::Resumable awaiter) {
        for (;;) {
            if (wait_.suspend(awaiter)) return true;
            if (!wait_.is_lost() || !take_over()) return false;
        }
    }
    // The entry goes first, so that a call holding the last handle afterwards (the only
    // caller, or the last joiner) moves the stored outcome out instead of copying it. A fetch
    // that aborted or was lost has ended too: its entry goes the same way, then take() rethrows.
    FetchOutcome<E, T> await_resume() {
        InflightMap* const m = map();  // known from the handle, which the call gives up below
#ifndef NDEBUG
        assert(m->hashed(url()).hash == key_.word &&
               "the URL of a get_or_fetch call was freed or changed while the call was pending: "
               "it is borrowed for the whole call, so keep its bytes alive and unchanged");
#endif
        if (wait_.flags() & aside_bit) {
            // The take-over's factory threw: its exception, which the wait holds, is this
            // call's, as a first call's factory's is.
            end_pending(m);
            return wait_.take();
        }
        m->note_end(wait_);
        try {
            // An end that removed its own entry leaves nothing to clean up: the look-up is
            // spared (but a map poisoned meanwhile still refuses, as the clean-up would).
            if (!wait_.observer_let_go()) {
                m->cleanup(Hashed{url(), key_.word}, &wait_);
            } else if (m->table_.poisoned()) {
                throw PoisonedError();
            }
        } catch (...) {
            end_pending(m);
            wait_.leave();  // the outcome came; only the clean-up failed (a poisoned map)
            throw;
        }
        end_pending(m);
        FetchOutcome<E, T> outcome = wait_.take();
        outcome.role_ = (wait_.flags() & joined_bit) ? Role::joined : Role::started;
        return outcome;
    }

private:
    friend class LimitedCall<Factory>;

    // Flags kept in the wait's retry word.
    static constexpr std::uintptr_t joined_bit = 1;     // the call joined a fetch
    static constexpr std::uintptr_t looked_up_bit = 2;  // await_ready has begun its look-up
    // The wait follows no fetch of the map any more: a limit ended it while the retry of a lost
    // fetch was queued (the retry then only delivers its wake), or the take-over's factory threw
    // (the wait holds that exception).
    static constexpr std::uintptr_t aside_bit = 4;

    // The map: parked in the wait until the look-up, then the owner of the fetch it holds.
    // Null once the call has given up its handle.
    InflightMap* map() const noexcept {
        return static_cast<InflightMap*>(wait_.owner());
    }
    decltype(auto) url() const noexcept {
        return key_.view();
    }

    // Debug builds count the calls between their look-up and their end (see ~InflightMap); each
    // call ends once: with its outcome, by leaving early, or destroyed while it waits.
    void end_pending(InflightMap* m) noexcept {
#ifndef NDEBUG
        --m->pending_calls_;
#else
        (void)m;
#endif
    }

    // GCC before 13 copies the bytes of a call that initialises a member of an aggregate inside
    // a co_await expression (`co_await Counted{map.get_or_fetch(url, f)}`), once per level of
    // such aggregates (`Counted{Counted{...}}` makes two copies), and destroys the original and
    // every copy at its end. All of them then own the factory. The awaited copy takes it: it
    // moves here from the original, which is left moved-from for its destructor; the copies in
    // between are disarmed when they are destroyed (disarm_if_byte_copy). Every copy keeps the
    // original's tag, so it finds the original however many levels lie between. Once per call,
    // before the look-up; a factory whose move throws ends the program rather than be freed
    // twice.
    void adopt_factory_if_relocated() noexcept {
        if (Call* original = detail::relocated_from(this, key_.word)) {
            ::new (static_cast<void*>(std::addressof(factory_)))
                Factory(std::move(original->factory_));
        }
    }

    // A copy of that kind which was never awaited: its factory's bytes belong to the original
    // (or to the awaited copy, which took them), so destroying them here would free them twice.
    // They move into storage that is never destroyed, which leaves the member moved-from, for
    // its destructor to release nothing.
    void disarm_if_byte_copy() noexcept {
        if (!detail::relocated_from(this, key_.word)) return;
        alignas(Factory) unsigned char sink[sizeof(Factory)];
        ::new (static_cast<void*>(sink)) Factory(std::move(factory_));
    }

    // The fetch this call waits on was lost with the runtime that drove it, while other
    // runtimes run: the call looks its URL up again and joins the fetch that another waiter of
    // the lost one started, or, when its own factory was never invoked, starts one with it.
    // True when it holds that fetch now, or the factory's exception when the factory threw
    // (which poisons the map, as a first call's factory does). False when there is none it can
    // join or start, or the map refused (poisoned): it keeps the lost fetch, whose loss it then
    // reports with ComputationLost.
    bool take_over() noexcept {
        const Hashed key{url(), key_.word};
        InflightMap* const m = map();
        bool in_factory = false;  // an exception now is the factory's own
        struct Watched {
            Factory& factory;
            bool& in_factory;
            auto operator()() && {
                in_factory = true;
                auto fetch = std::move(factory)();
                in_factory = false;
                return fetch;
            }
        };
        try {
            std::optional<SharedFetch<E, T>> next;
            Role role = Role::joined;
            if (wait_.flags() & joined_bit) {
                Watched watched{factory_, in_factory};
                next.emplace(m->join_or_start(key, watched, role));
            } else {
                next = m->join_running(key);
            }
            if (!next) return false;
            wait_.leave();
            wait_.hold(std::move(*next));
            if (role == Role::joined) {
                wait_.set_flags(wait_.flags() | joined_bit);
            } else {
                wait_.set_flags(wait_.flags() & ~joined_bit);
            }
            return true;
        } catch (...) {
            return in_factory && hold_factory_failure(m, std::current_exception());
        }
    }

    // The wait gives up the lost fetch for a computation that has ended with `error`, so that
    // the call rethrows it. False when even that cannot be built (out of memory).
    bool hold_factory_failure(InflightMap* m, std::exception_ptr error) noexcept {
        try {
            SharedFetch<E, T> failed =
                make_shared_fetch<E, T>(detail::Rethrowing<FetchResult<E, T>>{std::move(error)});
            // Owned by the map, which it never tells of its end: it is in no entry.
            state_of(failed).observe_end(&ignore_end, m, nullptr);
            wait_.leave();
            wait_.hold(std::move(failed));
            wait_.set_flags(wait_.flags() | aside_bit);
            return true;
        } catch (...) {
            return false;
        }
    }

    // A lost fetch's wake, on this call's own runtime, in place of its waiter's resumption.
    static void retry_after_loss(runtime::detail::Retry& retry) noexcept {
        Wait& wait = Wait::of(retry);
        // The wait is the call's first member.
        Call& call = *reinterpret_cast<Call*>(reinterpret_cast<char*>(&wait));
        const runtime::detail::Resumable waiter = wait.take_parked_waiter();
        // A limit that ended the wait meanwhile has the last word: nothing is taken over for it.
        if (!(wait.flags() & aside_bit)) {
            try {
                if (call.take_over() && call.await_suspend(waiter)) return;
            } catch (...) {  // it could not register: the waiter goes on, and sees what it holds
            }
        }
        waiter.resume();
    }

    // Takes the wait's registration back for a limit that has come. A lost fetch's retry that is
    // queued already delivers no outcome: the limit stands, and the retry takes nothing over.
    runtime::detail::Withdrawal withdraw_for_limit() noexcept {
        if (wait_.withdraw()) return runtime::detail::Withdrawal::taken_back;
        if (!wait_.is_lost()) return runtime::detail::Withdrawal::outcome_coming;
        wait_.set_flags(wait_.flags() | aside_bit);
        return runtime::detail::Withdrawal::wake_coming;
    }

    // Leaves without an outcome: registration and handle are released, the fetch goes on.
    void leave() noexcept {
        InflightMap* const m = map();
        m->counters_.bump(m->counters_.left_early);
        if (!wait_.holding()) return;  // stopped before its look-up
        end_pending(m);
        wait_.leave();
    }

    static constexpr runtime::detail::RetryKind retry_kind{&Call::retry_after_loss};

    // A URL's length and hash share a word, so that a parked call takes 64 bytes (its wait
    // included) and yet hashes its URL once: the clean-up finds the entry by the kept hash. The
    // map is parked in the wait's node until the look-up and known from the fetch afterwards,
    // and the role and the look-up's mark are bits of the wait's retry word. The wait comes
    // first, so that a lost fetch's retry finds the call from its wait.
    Wait wait_;
    // Its word: until the look-up, a relocation tag; then the key's hash, for the clean-up.
    detail::CallKey<key_view_type> key_;
    [[no_unique_address]] Factory factory_;  // invoked, at most once, by the first call's look-up
};

/// A `get_or_fetch` call with a deadline, a stop token, or both, for this caller alone.
///
/// `co_await` works as the plain call's does, except that when the deadline passes or a stop is
/// requested before the outcome arrives, this caller leaves with runtime::TimedOut or
/// runtime::Cancelled: its registration and its handle are released, and the fetch and every
/// other caller go on untouched. If it was the fetch's last waiter, the entry keeps the fetch
/// suspended where it stands, and the next call joins it. A stop requested before the call is
/// awaited leaves at once, before the map is looked up; a deadline is only checked while the
/// call waits, so an outcome that is ready is yielded even after it. A stop may be requested
/// from any thread: the caller is resumed on its own runtime. When the outcome and a limit
/// come together, exactly one of them is taken: the outcome, if it was in before the limit's
/// wake ran.
///
/// A deadline needs a runtime with the timer driver (std::logic_error otherwise, before the
/// look-up). Like the plain call, it allocates no frame, also inside `join_all`, and may be moved
/// until it is awaited. With GCC 12, build it in a named variable and `co_await` that variable.
template <class E, class T, class Key, class Hash>
template <class Factory>
class [[nodiscard]] InflightMap<E, T, Key, Hash>::LimitedCall {
public:
    explicit LimitedCall(Call<Factory>&& call) noexcept : call_(std::move(call)) {}
    LimitedCall(LimitedCall&&) = default;
    LimitedCall& operator=(LimitedCall&&) = delete;

    /// The earliest of the given deadlines and timeouts applies; a later stop token replaces an
    /// earlier one.
    LimitedCall with_timeout(std::chrono::nanoseconds timeout) && {
        limit_.set_timeout(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
        return std::move(*this);
    }
    LimitedCall with_deadline(std::chrono::steady_clock::time_point deadline) && {
        limit_.set_deadline(deadline);
        return std::move(*this);
    }
    LimitedCall with_stop(std::stop_token token) && {
        limit_.set_stop(std::move(token));
        return std::move(*this);
    }

    bool await_ready() {
        if (limit_.begin()) return true;  // stopped already: not even looked up
        return call_.await_ready();
    }
    // The limits race the call's own wait, which takes a fetch lost before or while it waits
    // over as the plain call's does.
    bool await_suspend(runtime::detail::Resumable awaiter) {
        source_.call = &call_;
        return limit_.suspend(source_, awaiter);
    }
    FetchOutcome<E, T> await_resume() {
        switch (limit_.end()) {
            case runtime::detail::WaitEnd::deadline:
                call_.leave();
                throw runtime::TimedOut();
            case runtime::detail::WaitEnd::stop:
                call_.leave();
                throw runtime::Cancelled();
            default:
                return call_.await_resume();
        }
    }

private:
    // What the limits wait on: the call, as it stands once awaited.
    struct Source {
        Call<Factory>* call = nullptr;
        bool suspend(runtime::detail::Resumable arrival) { return call->await_suspend(arrival); }
        runtime::detail::Withdrawal withdraw() noexcept { return call->withdraw_for_limit(); }
    };

    Call<Factory> call_;
    runtime::detail::LimitedWait limit_;
    Source source_;
};

}  // namespace inflight
