#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/combinators/shared.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/poisonable_mutex.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/shared_fetch.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight {

/// A callable that starts one fetch: invoked at most once, by value and with no arguments, it
/// returns an awaitable (such as a `runtime::Task`) that yields a `FetchResult<E>`.
template <class F, class E>
concept FetchFactory = std::move_constructible<F> && std::invocable<F&&> &&
    std::convertible_to<combinators::detail::await_result_t<std::invoke_result_t<F&&>>,
                        FetchResult<E>>;

namespace detail {

// Which map, if any, is invoking a factory on this thread: a factory that calls back into that
// map is refused instead of deadlocking on its lock.
inline thread_local const void* map_invoking_factory = nullptr;

}  // namespace detail

/// Coalesces concurrent fetches of the same URL: while a fetch for a URL is held in the map,
/// every further caller joins it instead of starting another, and all of them receive its
/// outcome. As soon as a caller has received the outcome of a finished fetch, its entry leaves
/// the map, so the next call starts afresh: the map caches neither results nor errors.
///
/// Keys are the URL's exact bytes (no normalisation), hashed with a key drawn per map. All
/// operations may be called concurrently from any number of tasks and threads; the map must
/// outlive every call in progress on it (share it through a `std::shared_ptr`). Its one lock is
/// held only for table work, never across a suspension point and never while a fetch runs. When
/// an operation throws while holding it, the map is poisoned: every later operation throws
/// `PoisonedError` ("inflight map mutex poisoned").
///
/// A fetch is lost when the runtime driving it stops running (its `block_on` returns, or it shuts
/// down) before the fetch has ended: nothing resumes it any more. Its callers, waiting or joining
/// later, throw `combinators::ComputationLost` (they never wait for a runtime that nobody drives,
/// and nothing they hold is freed under them). The lost entry is not kept: the
/// next call for the URL starts a fresh fetch, and `cleanup_resolved` removes it without
/// poisoning the map, since its error says nothing about the URL.
template <class E>
class InflightMap {
public:
    InflightMap() : hash_(detail::KeyedStringHash::random_key()), entries_(0, hash_) {}
#ifndef NDEBUG
    // A call still pending would clean up in the freed map when it resumes.
    ~InflightMap() {
        assert(pending_calls_.load() == 0 &&
               "an InflightMap was destroyed while calls on it are pending: keep the map alive "
               "(share it through a std::shared_ptr) until every call on it has ended");
    }
#endif
    InflightMap(const InflightMap&) = delete;
    InflightMap& operator=(const InflightMap&) = delete;

    template <class Factory>
    class Call;

    /// The outcome of the fetch for `url`: joins the fetch held for it, or, when there is none,
    /// invokes `factory` (under the lock, once) and holds the new fetch for later callers. The
    /// creator's first wait drives the new fetch inline. Once the outcome is in, the call removes
    /// the finished entry (`cleanup_resolved`) and yields the outcome.
    ///
    /// Returns an awaitable that does nothing until it is `co_await`ed, once; it may be moved
    /// until then (into `join_all`, say), and lives in the awaiting coroutine's frame, so a call
    /// allocates no frame of its own. `url` is borrowed for the whole call: its bytes must stay
    /// where they are, unchanged, until the call has ended (debug builds check this at the
    /// clean-up, and stop with a message). The factory of a call
    /// that joins is released, uninvoked, with the awaitable. A fetch error arrives as a failure
    /// outcome; the call throws only when the map is poisoned, when the factory throws (which
    /// poisons the map and leaves no entry), when the fetch's computation throws, or when the
    /// fetch is lost with its runtime (`combinators::ComputationLost`).
    ///
    /// Throws std::length_error, before anything else, for a URL of 4 GiB or more.
    ///
    /// With GCC 12, build the factory in a named variable and move it in
    /// (`co_await map.get_or_fetch(url, std::move(factory))`): a temporary with a destructor
    /// inside a `co_await` expression is destroyed twice by that compiler.
    template <class Factory>
    requires FetchFactory<Factory, E> Call<Factory> get_or_fetch(std::string_view url,
                                                                 Factory factory) {
        if (url.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("inflight map: a URL of 4 GiB or more");
        }
        return Call<Factory>(*this, url, std::move(factory));
    }

    /// Removes the entry for `url` if its fetch has finished (with success or failure alike) or
    /// was lost; leaves an unfinished one. Judges whatever entry stands under `url` now, whoever
    /// created it. Throws the fetch's exception if it aborted, which poisons the map.
    void cleanup_resolved(std::string_view url) {
        cleanup(hashed(url));
    }

    /// The number of entries held: running, suspended, or finished and not yet removed.
    std::size_t in_flight_count() {
        return locked([&] { return entries_.size(); });
    }

private:
    void cleanup(detail::HashedView key) {
        std::optional<SharedFetch<E>> removed;  // released after the lock: it may hold the frame
        locked([&] {
            auto found = entries_.find(key);
            if (found == entries_.end()) return;
            if (!has_ended(found->second)) return;
            removed.emplace(std::move(found->second));
            entries_.erase(found);
        });
    }

    // True when the fetch can never finish because a runtime it waited on shut down.
    static bool is_lost(const SharedFetch<E>& fetch) {
        if (!fetch.is_finished()) return false;
        try {
            (void)fetch.peek();
        } catch (const combinators::ComputationLost&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // True when the fetch has finished or was lost; rethrows the exception of one that threw.
    // One look only: a fetch may be lost on another thread at any moment.
    static bool has_ended(const SharedFetch<E>& fetch) {
        try {
            return fetch.peek() != nullptr;
        } catch (const combinators::ComputationLost&) {
            return true;
        }
    }

    using Table = std::unordered_map<detail::HashedKey, SharedFetch<E>, detail::KeyedStringHash,
                                     detail::HashedKeyEqual>;

    // Hashed outside the lock, once per look-up.
    detail::HashedView hashed(std::string_view url) const noexcept {
        return {url, hash_(url)};
    }

    // Runs `body` under the map's lock (see PoisonableMutex::run), refusing a factory's call
    // back into this map first.
    template <class Body>
    auto locked(Body&& body) -> decltype(std::forward<Body>(body)()) {
        if (detail::map_invoking_factory == this) throw ReentrantCallError();
        return mutex_.run(std::forward<Body>(body));
    }

    // Marks this thread as invoking one of this map's factories.
    class InvokingFactory {
    public:
        explicit InvokingFactory(const InflightMap& map) noexcept
            : previous_(std::exchange(detail::map_invoking_factory, &map)) {}
        InvokingFactory(const InvokingFactory&) = delete;
        InvokingFactory& operator=(const InvokingFactory&) = delete;
        ~InvokingFactory() { detail::map_invoking_factory = previous_; }

    private:
        const void* previous_;
    };

    template <class Factory>
    SharedFetch<E> join_or_start(detail::HashedView key, Factory& factory) {
        std::optional<SharedFetch<E>> lost;  // released after the lock: it holds a frame
        return locked([&]() -> SharedFetch<E> {
            if (auto found = entries_.find(key); found != entries_.end()) {
                if (!is_lost(found->second)) return found->second;
                lost.emplace(std::move(found->second));
                entries_.erase(found);
            }
            auto fetch = [&] {
                InvokingFactory invoking(*this);
                return std::move(factory)();
            }();
            SharedFetch<E> shared = make_shared_fetch<E>(std::move(fetch));
            entries_.emplace(detail::HashedKey{std::string(key.text), key.hash}, shared);
            return shared;
        });
    }

    const detail::KeyedStringHash hash_;  // the table's hash, with this map's key
    detail::PoisonableMutex mutex_;
    Table entries_;  // guarded by mutex_
#ifndef NDEBUG
    // Misuse checks of debug builds: calls between their look-up and their end.
    std::atomic<std::size_t> pending_calls_{0};
#endif
};

/// The awaitable of one `get_or_fetch` call. `co_await` joins or starts the fetch, waits for its
/// outcome, removes the finished entry and yields the outcome.
template <class E>
template <class Factory>
class [[nodiscard]] InflightMap<E>::Call {
public:
    // Precondition: url.size() fits in 32 bits (get_or_fetch checks it).
    Call(InflightMap& map, std::string_view url, Factory factory)
        : map_(&map),
          url_data_(url.data()),
          url_size_(static_cast<std::uint32_t>(url.size())),
          factory_(std::move(factory)) {}
    Call(Call&&) = default;
    Call& operator=(Call&&) = delete;
#ifndef NDEBUG
    ~Call() {
        if (wait_.holding()) --map_->pending_calls_;  // destroyed before it resumed
    }
#endif

    // The map is looked up here, so that a call whose fetch has finished never suspends.
    bool await_ready() {
        const detail::HashedView key = map_->hashed(url());
        hash_ = key.hash;
        wait_.hold(map_->join_or_start(key, factory_));
#ifndef NDEBUG
        ++map_->pending_calls_;
#endif
        return wait_.ready();
    }
    bool await_suspend(runtime::detail::Resumable awaiter) {
        return wait_.suspend(awaiter);
    }
    // The entry goes first, so that a call holding the last handle afterwards (the only
    // caller, or the last joiner) moves the stored outcome out instead of copying it. An aborted
    // fetch rethrows before the clean-up, which leaves its entry, as a call always has.
    FetchOutcome<E> await_resume() {
#ifndef NDEBUG
        assert(map_->hash_(url()) == hash_ &&
               "the URL of a get_or_fetch call was freed or changed while the call was pending: "
               "it is borrowed for the whole call, so keep its bytes alive and unchanged");
#endif
        if (!wait_.aborted()) map_->cleanup(detail::HashedView{url(), hash_});
#ifndef NDEBUG
        --map_->pending_calls_;  // after the clean-up: if that throws, the destructor counts it
#endif
        return wait_.take();
    }

private:
    std::string_view url() const noexcept {
        return {url_data_, url_size_};
    }

    // The URL's length and hash share a word, so that a parked call takes 64 bytes (its wait
    // included) and yet hashes its URL once: the clean-up finds the entry by the kept hash.
    InflightMap* map_;
    const char* url_data_;
    std::uint32_t url_size_;
    std::uint32_t hash_ = 0;                 // kept from the look-up for the clean-up
    [[no_unique_address]] Factory factory_;  // invoked, at most once, by the first call's look-up
    combinators::detail::ConsumingWait<FetchOutcome<E>> wait_;
};

}  // namespace inflight
