// The shared behaviour cases on the coroutine map and on the map for plain threads.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "behaviour/behaviour_cases.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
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

}  // namespace
}  // namespace inflight::behaviour
