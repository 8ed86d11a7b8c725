/*
 * Merges concurrent fetches of one key: the first caller starts the fetch, later ones join its
 * list of waiters, and all get its result. `start` files the caller under `mutex_` and spawns the
 * fetch if the key is new; `finish` takes the list, removes the key and completes each waiter on
 * its own executor. The spawned fetch holds `this`, so the map must outlive it.
 */
#pragma once
// TEMPORARY stand-in for the Asio adapter (include/inflight/asio/inflight_map.hpp), with the same
// API, so that the proxy builds before the adapter lands. Naive: one mutex, one table, one
// co_spawn per fetch. Delete this file when the proxy switches to the real adapter.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace inflight::asio::temporary {

// The value is at index 0 although `E` comes first in the parameters; a default-made result is
// thus a `T`.
template <class E, class T>
using FetchResult = std::variant<T, E>;

// What each waiter receives. The error sits behind a shared pointer, so copies of a failure share
// one `E`, while copying a success copies its `T`.
template <class E, class T>
class FetchOutcome {
public:
    static FetchOutcome success(T value) { return FetchOutcome(std::move(value)); }
    static FetchOutcome failure(std::shared_ptr<const E> error) {
        return FetchOutcome(std::move(error));
    }
    FetchOutcome() = default;
    bool is_ok() const noexcept { return value_.index() == 0; }
    const T& value() const& { return std::get<0>(value_); }
    const std::shared_ptr<const E>& error() const { return std::get<1>(value_); }

private:
    explicit FetchOutcome(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    explicit FetchOutcome(std::shared_ptr<const E> error)
        : value_(std::in_place_index<1>, std::move(error)) {}
    std::variant<T, std::shared_ptr<const E>> value_;
};

template <class E, class T>
class InflightMap {
public:
    using executor_type = ::boost::asio::any_io_executor;
    using Outcome = FetchOutcome<E, T>;
    using Signature = void(std::exception_ptr, Outcome);

    explicit InflightMap(executor_type fetch_executor) : executor_(std::move(fetch_executor)) {}
    executor_type get_executor() const noexcept { return executor_; }

    // The key is copied from `url` at the call, since with a lazy token such as `use_awaitable`
    // the initiation runs later.
    template <class Factory, class CompletionToken>
    auto async_get_or_fetch(std::string_view url, Factory factory, CompletionToken&& token) {
        return ::boost::asio::async_initiate<CompletionToken, Signature>(
            [this](auto handler, std::string key, Factory f) {
                start(std::move(key), std::move(f),
                      std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
            },
            token, std::string(url), std::move(factory));
    }

    std::size_t in_flight_count() {
        std::lock_guard lock(mutex_);
        return flights_.size();
    }

private:
    // A caller's handler, completed on its own associated executor.
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void complete(std::exception_ptr ep, Outcome outcome) = 0;
    };
    template <class Handler>
    struct WaiterOf final : WaiterBase {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void complete(std::exception_ptr ep, Outcome outcome) override {
            // Read before the capture below moves `handler` away. Posting keeps the caller's code
            // from running inside `finish`.
            auto ex = ::boost::asio::get_associated_executor(handler);
            ::boost::asio::post(ex, [h = std::move(handler), ep, o = std::move(outcome)]() mutable {
                std::move(h)(ep, std::move(o));
            });
        }
        Handler handler;
    };
    using Waiter = std::unique_ptr<WaiterBase>;

    template <class Factory>
    void start(std::string key, Factory factory, Waiter waiter) {
        std::unique_lock lock(mutex_);
        // With three overlapping calls for one key, the first inserts it and fetches; the other
        // two find it, add themselves and return with their factories unused. `finish` then
        // completes three waiters.
        auto [it, inserted] = flights_.try_emplace(key);
        it->second.push_back(std::move(waiter));
        if (!inserted) return;
        // Runs under `mutex_`, so the factory must not call back into the map.
        auto fetch = std::move(factory)();
        lock.unlock();
        ::boost::asio::co_spawn(
            executor_, std::move(fetch),
            [this, key = std::move(key)](std::exception_ptr ep, FetchResult<E, T> result) {
                finish(key, ep, std::move(result));
            });
    }

    void finish(const std::string& key, std::exception_ptr ep, FetchResult<E, T> result) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            auto it = flights_.find(key);
            assert(it != flights_.end());
            // List and key leave together under the lock: a caller arriving later finds no key and
            // starts a fetch of its own, rather than joining a list nobody will complete.
            waiters = std::move(it->second);
            flights_.erase(it);
        }
        Outcome outcome = result.index() == 0
                              ? Outcome::success(std::get<0>(std::move(result)))
                              : Outcome::failure(std::make_shared<const E>(std::get<1>(result)));
        for (auto& w : waiters) w->complete(ep, outcome);
    }

    executor_type executor_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Waiter>> flights_;  // guarded by mutex_
};

}  // namespace inflight::asio::temporary
