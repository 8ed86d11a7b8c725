// The shared behaviour cases on the coroutine map and on the map for plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "behaviour/behaviour_cases.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"
#include "inflight/threads/inflight_map.hpp"

namespace inflight::behaviour {
namespace {

using runtime::Task;

// The coroutine map: every call of a round is a task spawned on one runtime. The first caller
// of a URL starts its fetch, which waits one pass of the run loop, in which the round's other
// callers run and join it.
class CoroutineDriver final : public Driver {
public:
    std::vector<std::string> run(const Round& round) override {
        auto rt = runtime::Builder::new_current_thread().build();
        return rt.block_on(all(map_, round));
    }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }
    MapStats stats() override { return map_.stats(); }

private:
    static Task<FetchResult<Error>> fetch(const Call* call) {
        co_await runtime::yield_now();
        co_return result_of(*call);
    }
    struct Factory {
        explicit Factory(const Call* c) : call(c) {}
        const Call* call;
        Task<FetchResult<Error>> operator()() && { return fetch(call); }
    };
    static Task<std::string> caller(InflightMap<Error>& map, const Call* call) {
        try {
            co_return describe(co_await map.get_or_fetch(call->url, Factory(call)));
        } catch (const std::exception& error) {
            co_return describe(error);
        }
    }
    static Task<std::vector<std::string>> all(InflightMap<Error>& map, const Round& round) {
        std::vector<runtime::JoinHandle<std::string>> callers;
        for (const Call& call : round) callers.push_back(runtime::spawn(caller(map, &call)));
        std::vector<std::string> results;
        for (auto& handle : callers) results.push_back(co_await std::move(handle));
        co_return results;
    }

    InflightMap<Error> map_;
};

// The map for plain threads: every call of a round is a thread of its own. A fetch is held until
// every call of the round has reached the map (the map counts each look-up under its lock).
class ThreadsDriver final : public Driver {
public:
    std::vector<std::string> run(const Round& round) override {
        const std::uint64_t reached = map_.stats().calls + round.size();
        std::vector<std::string> results(round.size());
        // Each caller keeps the exception it caught until every caller has ended, so that the
        // exception object is freed on this thread, after the joins: libstdc++'s own count of
        // an exception's references is invisible to the thread sanitizer.
        std::vector<std::exception_ptr> caught(round.size());
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < round.size(); ++i) {
            callers.emplace_back([this, &round, &results, &caught, i, reached] {
                const Call& call = round[i];
                auto fetch = [this, &call, reached]() -> FetchResult<Error> {
                    const auto give_up =
                        std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (map_.stats().calls < reached &&
                           std::chrono::steady_clock::now() < give_up) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    return result_of(call);
                };
                try {
                    results[i] = describe(map_.get_or_fetch(call.url, fetch));
                } catch (const std::exception& error) {
                    caught[i] = std::current_exception();
                    results[i] = describe(error);
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        return results;
    }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }
    MapStats stats() override { return map_.stats(); }

private:
    threads::InflightMap<Error> map_;
};

TEST(Behaviour, TheCoroutineMapPassesEveryCase) {
    check_every_case([] { return std::make_unique<CoroutineDriver>(); });
}

TEST(Behaviour, TheMapForPlainThreadsPassesEveryCase) {
    check_every_case([] { return std::make_unique<ThreadsDriver>(); });
}

// Blocks until `map` has counted `calls` look-ups, with a generous limit.
template <class Map>
void wait_for_calls(const Map& map, std::uint64_t calls) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (map.stats().calls < calls && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The coroutine map for the limit cases: every call of a round runs on a runtime of its own
// thread, started once the call before it has reached the map. A lost call's runtime stops (its
// block_on returns) once every call of the round has reached the map, losing the fetch it drives.
class CoroutineLimitDriver final : public LimitDriver {
public:
    std::vector<std::string> run(const Round& round) override {
        const std::uint64_t first = map_.stats().calls;
        reached_ = first + round.size();
        std::vector<std::string> results(round.size());
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < round.size(); ++i) {
            callers.emplace_back([this, &round, &results, i] {
                auto rt = runtime::Builder::new_current_thread().enable_all().build();
                results[i] = rt.block_on(caller(this, &round[i]));
            });
            wait_for_calls(map_, first + i + 1);
        }
        for (std::thread& caller : callers) caller.join();
        return results;
    }
    std::size_t factories_run() override { return factories_; }
    bool factory_poisons() const override { return true; }
    bool can_lose() const override { return true; }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }

private:
    // Waits on this runtime's timer until every call of the round has reached the map.
    static Task<void> round_reached(CoroutineLimitDriver* d) {
        while (d->map_.stats().calls < d->reached_) {
            runtime::Sleep pause = runtime::sleep(std::chrono::milliseconds(1));
            co_await pause;
        }
    }
    static Task<FetchResult<Error>> fetch(CoroutineLimitDriver* d, const Call* call) {
        if (call->ends == Ends::lost) {
            runtime::Sleep forever = runtime::sleep(std::chrono::hours(1));
            co_await forever;
        }
        co_await round_reached(d);
        runtime::Sleep lasting = runtime::sleep(call->lasts);
        co_await lasting;
        co_return result_of(*call);
    }
    struct Factory {
        Factory(CoroutineLimitDriver* d, const Call* c) : driver(d), call(c) {}
        CoroutineLimitDriver* driver;
        const Call* call;
        Task<FetchResult<Error>> operator()() && {
            ++driver->factories_;
            if (call->ends == Ends::factory_throws) throw std::runtime_error(call->payload);
            return fetch(driver, call);
        }
    };
    static Task<std::string> limited_call(CoroutineLimitDriver* d, const Call* call) {
        try {
            if (call->deadline.count() == 0) {
                co_return describe(co_await d->map_.get_or_fetch(call->url, Factory(d, call)));
            }
            auto limited =
                d->map_.get_or_fetch(call->url, Factory(d, call)).with_timeout(call->deadline);
            co_return describe(co_await limited);
        } catch (const runtime::TimedOut&) {
            co_return timed_out;
        } catch (const std::exception& error) {
            co_return describe(error);
        }
    }
    static Task<std::string> caller(CoroutineLimitDriver* d, const Call* call) {
        if (call->ends != Ends::lost) co_return co_await limited_call(d, call);
        // Its runtime stops with the call, and the fetch it drives, pending.
        auto pending = runtime::spawn(limited_call(d, call));
        co_await round_reached(d);
        co_return gone;
    }

    InflightMap<Error> map_;
    std::atomic<std::size_t> factories_{0};
    std::atomic<std::uint64_t> reached_{0};  // the look-ups counted once the round has reached
};

// The map for plain threads for the limit cases: every call of a round is a thread of its own,
// started once the call before it has reached the map. A lost call's thread exits from inside
// its fetch (pthread_exit) once every call of the round has reached the map.
class ThreadsLimitDriver final : public LimitDriver {
public:
    std::vector<std::string> run(const Round& round) override {
        const std::uint64_t first = map_.stats().calls;
        const std::uint64_t reached = first + round.size();
        std::vector<std::string> results(round.size(), gone);
        // As in ThreadsDriver: caught exceptions are freed on this thread, after the joins.
        std::vector<std::exception_ptr> caught(round.size());
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < round.size(); ++i) {
            callers.emplace_back([this, &round, &results, &caught, i, reached] {
                const Call& call = round[i];
                auto fetch = [this, &call, reached]() -> FetchResult<Error> {
                    ++factories_;
                    if (call.ends == Ends::factory_throws) throw std::runtime_error(call.payload);
                    wait_for_calls(map_, reached);
                    if (call.ends == Ends::lost) ::pthread_exit(nullptr);
                    std::this_thread::sleep_for(call.lasts);
                    return result_of(call);
                };
                try {
                    results[i] = describe(call.deadline.count() == 0
                                              ? map_.get_or_fetch(call.url, fetch)
                                              : map_.get_or_fetch(call.url, fetch, call.deadline));
                } catch (const runtime::TimedOut&) {
                    results[i] = timed_out;
                } catch (const std::exception& error) {
                    caught[i] = std::current_exception();
                    results[i] = describe(error);
                }
            });
            wait_for_calls(map_, first + i + 1);
        }
        for (std::thread& caller : callers) caller.join();
        return results;
    }
    std::size_t factories_run() override { return factories_; }
    bool factory_poisons() const override { return false; }
    bool can_lose() const override { return true; }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }

private:
    threads::InflightMap<Error> map_;
    std::atomic<std::size_t> factories_{0};
};

TEST(Behaviour, TheCoroutineMapPassesEveryLimitCase) {
    check_every_limit_case([] { return std::make_unique<CoroutineLimitDriver>(); });
}

TEST(Behaviour, TheMapForPlainThreadsPassesEveryLimitCase) {
    check_every_limit_case([] { return std::make_unique<ThreadsLimitDriver>(); });
}

}  // namespace
}  // namespace inflight::behaviour
