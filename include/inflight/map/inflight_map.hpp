#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "inflight/combinators/detail/await_result.hpp"
#include "inflight/combinators/shared.hpp"
#include "inflight/map/detail/co_await_temporaries.hpp"
#include "inflight/map/detail/factory_guard.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/poisonable_mutex.hpp"
#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/shared_fetch.hpp"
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
/// outcome. As soon as a caller has received the outcome of a finished fetch, its entry leaves
/// the map, so the next call starts afresh: the map caches neither results nor errors.
///
/// A fetch yields a value of type `T` (the URL's bytes by default) or an error of type `E`; each
/// caller receives its own copy of the value, so a large value is best shared as a
/// `std::shared_ptr<const X>`.
///
/// Keys are the URL's exact bytes (no normalisation), hashed with a key drawn per map. All
/// operations may be called concurrently from any number of tasks and threads; the map must
/// outlive every call in progress on it (share it through a `std::shared_ptr`). Its one lock is
/// held only for table work, never across a suspension point and never while a fetch runs. When
/// an operation throws while holding it (a factory that throws, a factory that calls back into
/// the map), the map is poisoned: every later operation throws `PoisonedError` ("inflight map
/// mutex poisoned").
///
/// A fetch ends in one of three ways, and each ends its entry alike: it finishes (bytes or an
/// error value), it aborts (its coroutine throws), or it is lost (the runtime driving it stops
/// running, because its `block_on` returned or it shut down, before the fetch ended). An exception
/// is how network code reports an ordinary failure, so it never sticks to a URL: every caller
/// waiting on the aborted fetch, and any that joins it before its entry goes, rethrows the one
/// exception object; the call that receives it removes the entry, the next call starts a fresh
/// fetch, and nothing is poisoned. Callers of a lost fetch waiting elsewhere throw
/// `combinators::ComputationLost` (they never hang, and nothing they hold is freed under them); a
/// lost entry is never joined, since its error says nothing about the URL: the next call for the
/// URL replaces it.
template <class E, class T = Bytes>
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
    /// poisons the map and leaves no entry), when the fetch's coroutine throws (that exception,
    /// the same object for every caller of the fetch; the entry goes as after an error value),
    /// or when the fetch is lost with its runtime (`combinators::ComputationLost`).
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
    requires FetchFactory<Factory, E, T> Call<Factory> get_or_fetch(std::string_view url,
                                                                    Factory factory) {
        static_assert(!detail::duplicated_in_co_await<Factory>,
                      "GCC before 13 frees twice what a lambda or braced aggregate owns when it "
                      "is built inside a co_await expression: with this compiler, capture only "
                      "references, pointers or views in the factory (such as [&url]), or make "
                      "it a class with a constructor (struct Download { explicit "
                      "Download(std::string url); ... })");
        if (url.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("inflight map: a URL of 4 GiB or more");
        }
        return Call<Factory>(*this, url, std::move(factory));
    }

    /// Removes the entry for `url` if its fetch has ended (finished with bytes or an error value,
    /// aborted, or lost); leaves an unfinished one. Judges whatever entry stands under `url` now,
    /// whoever created it. Never rethrows a fetch's exception.
    void cleanup_resolved(std::string_view url) {
        cleanup(hashed(url));
    }

    /// The number of entries held: running, suspended, or finished and not yet removed.
    std::size_t in_flight_count() {
        return locked([&] { return entries_.size(); });
    }

private:
    void cleanup(detail::HashedView key) {
        std::optional<SharedFetch<E, T>> removed;  // released after the lock: it may hold the frame
        locked([&] {
            auto found = entries_.find(key);
            if (found == entries_.end()) return;
            if (!found->second.is_finished()) return;
            removed.emplace(std::move(found->second));
            entries_.erase(found);
        });
    }

    // True when the fetch can never finish because a runtime it waited on shut down. Such an
    // entry is replaced, not joined: its error belongs to that runtime, not to the URL.
    static bool is_lost(const SharedFetch<E, T>& fetch) {
        if (!fetch.is_finished()) return false;
        try {
            (void)fetch.peek();
        } catch (const combinators::ComputationLost&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    using Table = std::unordered_map<detail::HashedKey, SharedFetch<E, T>, detail::KeyedStringHash,
                                     detail::HashedKeyEqual>;

    // Hashed outside the lock, once per look-up.
    detail::HashedView hashed(std::string_view url) const noexcept {
        return {url, hash_(url)};
    }

    // Runs `body` under the map's lock (see PoisonableMutex::run), refusing a factory's call
    // back into this map first.
    template <class Body>
    auto locked(Body&& body) -> decltype(std::forward<Body>(body)()) {
        detail::refuse_reentrant_call(this);
        return mutex_.run(std::forward<Body>(body));
    }

    template <class Factory>
    SharedFetch<E, T> join_or_start(detail::HashedView key, Factory& factory) {
        std::optional<SharedFetch<E, T>> lost;  // released after the lock: it holds a frame
        return locked([&]() -> SharedFetch<E, T> {
            if (auto found = entries_.find(key); found != entries_.end()) {
                if (!is_lost(found->second)) return found->second;
                lost.emplace(std::move(found->second));
                entries_.erase(found);
            }
            auto fetch = [&] {
                detail::InvokingFactory invoking(this);
                return std::move(factory)();
            }();
            SharedFetch<E, T> shared = make_shared_fetch<E, T>(std::move(fetch));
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
template <class E, class T>
template <class Factory>
class [[nodiscard]] InflightMap<E, T>::Call {
public:
    // Precondition: url.size() fits in 32 bits (get_or_fetch checks it).
    Call(InflightMap& map, std::string_view url, Factory factory)
        : map_(&map),
          url_data_(url.data()),
          url_size_(static_cast<std::uint32_t>(url.size())),
          hash_(detail::relocation_tag(this)),
          factory_(std::move(factory)) {}
    // Only before the call is awaited.
    Call(Call&& other) noexcept(std::is_nothrow_move_constructible_v<Factory>)
        : map_(other.map_),
          url_data_(other.url_data_),
          url_size_(other.url_size_),
          hash_(detail::relocation_tag(this)),
          factory_(std::move(other.factory_)),
          wait_(std::move(other.wait_)) {}
    Call& operator=(Call&&) = delete;
#ifndef NDEBUG
    ~Call() {
        if (wait_.holding()) --map_->pending_calls_;  // destroyed before it resumed
    }
#endif

    // The map is looked up here, so that a call whose fetch has finished never suspends.
    bool await_ready() {
        adopt_factory_if_relocated();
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
    // caller, or the last joiner) moves the stored outcome out instead of copying it. A fetch
    // that aborted or was lost has ended too: its entry goes the same way, then take() rethrows.
    FetchOutcome<E, T> await_resume() {
#ifndef NDEBUG
        assert(map_->hash_(url()) == hash_ &&
               "the URL of a get_or_fetch call was freed or changed while the call was pending: "
               "it is borrowed for the whole call, so keep its bytes alive and unchanged");
#endif
        map_->cleanup(detail::HashedView{url(), hash_});
#ifndef NDEBUG
        --map_->pending_calls_;  // after the clean-up: if that throws, the destructor counts it
#endif
        return wait_.take();
    }

private:
    std::string_view url() const noexcept {
        return {url_data_, url_size_};
    }

    // GCC before 13 copies the bytes of a call that initialises a member of an aggregate inside
    // a co_await expression (`co_await Counted{map.get_or_fetch(url, f)}`) and destroys both
    // copies at its end. Both then own the factory; the factory moves here from the original,
    // which is left moved-from for its destructor. Once per call, before the look-up; a factory
    // whose move throws ends the program rather than be freed twice.
    void adopt_factory_if_relocated() noexcept {
        if (Call* original = detail::relocated_from(this, hash_)) {
            ::new (static_cast<void*>(std::addressof(factory_)))
                Factory(std::move(original->factory_));
        }
    }

    // The URL's length and hash share a word, so that a parked call takes 64 bytes (its wait
    // included) and yet hashes its URL once: the clean-up finds the entry by the kept hash.
    InflightMap* map_;
    const char* url_data_;
    std::uint32_t url_size_;
    std::uint32_t hash_;  // until the look-up, a relocation tag; then the URL's, for the clean-up
    [[no_unique_address]] Factory factory_;  // invoked, at most once, by the first call's look-up
    combinators::detail::ConsumingWait<FetchOutcome<E, T>> wait_;
};

}  // namespace inflight
