// Roles on each caller's outcome and the map's counts.
#include "inflight/map/map_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/sleep.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// The error a fetch can return as a value, so callers receive it inside their outcome and not as a
// thrown exception.
struct Failure {
    std::string message;
};
using Map = InflightMap<Failure>;
using Outcome = FetchOutcome<Failure>;

// How a test's fetch finishes. `error` and `exception` are kept apart because the map counts them
// in different fields.
enum class Ends { ok, error, exception };

// Both parameters are taken by value, so they live in the coroutine's frame and outlast the
// factory that started it. The sleep comes first, which lets other callers join before the result
// exists.
Task<FetchResult<Failure>> fetch(Ends ends, std::chrono::milliseconds delay) {
    co_await runtime::sleep(delay);
    if (ends == Ends::error) co_return Failure{"boom"};
    if (ends == Ends::exception) throw std::runtime_error("thrown");
    co_return Bytes{1};
}

// Runs only as an rvalue, hence the `std::move` at each call. A caller that joins hands over a
// factory too, but its fetch is not started.
struct Factory {
    Ends ends;
    std::chrono::milliseconds delay;
    Task<FetchResult<Failure>> operator()() && { return fetch(ends, delay); }
};

using Call = decltype(std::declval<Map&>().get_or_fetch("", std::declval<Factory>()));

TEST(MapStats, RolesAndEveryCountAfterAMixedRun) {
    Map map;
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    // The coroutine reads its captures through this closure, so `body` has to stay alive until
    // `block_on` returns.
    auto body = [&]() -> Task<std::vector<Role>> {
        // Three callers of one URL and two of another, at once: two fetches, three joins.
        std::vector<Call> calls;
        for (const char* u : {"/a", "/a", "/b", "/a", "/b"}) {
            // The second character picks the ending: "/a" succeeds and "/b" returns the error.
            Factory factory{u[1] == 'a' ? Ends::ok : Ends::error, 2ms};
            calls.push_back(map.get_or_fetch(u, std::move(factory)));
        }
        // A returned error does not throw here, so the two "/b" callers also yield outcomes whose
        // roles can be read.
        std::vector<Outcome> outcomes = co_await combinators::join_all(std::move(calls));
        std::vector<Role> roles;
        for (const Outcome& outcome : outcomes) roles.push_back(outcome.role());
        // One caller leaves a slow fetch early; the entry stays until it is forgotten.
        Factory slow{Ends::ok, 1h};
        // The limit ends this caller's wait after 1 ms, while the fetch itself would sleep for an
        // hour.
        auto limited = map.get_or_fetch("/c", std::move(slow)).with_timeout(1ms);
        try {
            (void)co_await limited;
        } catch (const runtime::TimedOut&) {
        }
        // "/a" and "/b" left the map when their fetches ended, so the one entry is "/c".
        EXPECT_EQ(map.stats().entries, 1U);
        map.forget("/c");
        co_return roles;
    };
    // In call order: the first "/a" and the first "/b" start fetches, the other three join.
    EXPECT_EQ(rt.block_on(body()), (std::vector<Role>{Role::started, Role::joined, Role::started,
                                                      Role::joined, Role::joined}));
    const MapStats stats = map.stats();
    // Five calls in the batch and one for "/c". Each either started a fetch or joined one: 3 + 3 =
    // 6.
    EXPECT_EQ(stats.calls, 6U);
    EXPECT_EQ(stats.fetches_started, 3U);
    EXPECT_EQ(stats.joins, 3U);
    EXPECT_EQ(stats.ended_with_error, 1U) << "one fetch, however many callers saw it";
    EXPECT_EQ(stats.ended_with_exception, 0U);
    EXPECT_EQ(stats.lost, 0U);
    EXPECT_EQ(stats.forgotten, 1U);
    EXPECT_EQ(stats.left_early, 1U);
    EXPECT_EQ(stats.entries, 0U);
    // "/a" and "/b" were in flight together; "/c" came after both had gone, so it never made a
    // third.
    EXPECT_EQ(stats.peak_entries, 2U);
}

// Has no `co_await`, so once started it runs to its end without suspending.
Task<FetchResult<Failure>> at_once() {
    co_return Bytes{2};
}

struct AtOnce {
    Task<FetchResult<Failure>> operator()() && { return at_once(); }
};

TEST(MapStats, ThePeakCountsAnEntryOnceItsFetchSuspendsNotOneThatEndsInItsFirstStep) {
    Map map;
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<void> {
        for (const char* u : {"/now/1", "/now/2", "/now/3"}) {
            EXPECT_TRUE((co_await map.get_or_fetch(u, AtOnce())).is_ok());
        }
        EXPECT_EQ(map.stats().peak_entries, 0U) << "each was held only inside its own call";
        std::vector<Call> calls;
        // The repeated "/later/1" joins, so this batch starts two fetches and holds two entries at
        // once.
        for (const char* u : {"/later/1", "/later/2", "/later/1"}) {
            Factory factory{Ends::ok, 1ms};
            calls.push_back(map.get_or_fetch(u, std::move(factory)));
        }
        (void)co_await combinators::join_all(std::move(calls));
    };
    rt.block_on(body());
    const MapStats stats = map.stats();
    // Three that ended at once and two that slept.
    EXPECT_EQ(stats.fetches_started, 5U);
    EXPECT_EQ(stats.peak_entries, 2U);
    EXPECT_EQ(stats.entries, 0U);
}

TEST(MapStats, AFetchThatThrowsIsCountedOnceHoweverManyCallersSeeIt) {
    Map map;
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<int> {
        std::vector<Call> calls;
        for (int i = 0; i < 3; ++i) {
            Factory factory{Ends::exception, 2ms};
            calls.push_back(map.get_or_fetch("/x", std::move(factory)));
        }
        auto join = combinators::join_all(std::move(calls));
        try {
            (void)co_await std::move(join);
        } catch (const std::runtime_error&) {
            // Reached only if the fetch's exception passes through the map and `join_all` with its
            // type intact.
            co_return 1;
        }
        co_return 0;
    };
    EXPECT_EQ(rt.block_on(body()), 1);
    const MapStats stats = map.stats();
    EXPECT_EQ(stats.ended_with_exception, 1U);
    EXPECT_EQ(stats.ended_with_error, 0U);
    // The first call started the fetch and the other two joined it, so one throw reaches three
    // callers.
    EXPECT_EQ(stats.fetches_started, 1U);
    EXPECT_EQ(stats.joins, 2U);
}

TEST(MapStats, AFetchLostWithItsRuntimeIsCountedWhenTheNextCallReplacesIt) {
    // Declared outside the block below, so that the map and its entry outlive the first runtime.
    Map map;
    {
        auto first = runtime::Builder::new_current_thread().enable_time().build();
        auto leave = [&]() -> Task<void> {
            Factory slow{Ends::ok, 1h};
            auto call = map.get_or_fetch("/lost", std::move(slow)).with_timeout(1ms);
            try {
                (void)co_await call;
            } catch (const runtime::TimedOut&) {
            }
        };
        first.block_on(leave());
    }  // the fetch waited on this runtime's timer: lost
    auto second = runtime::Builder::new_current_thread().enable_time().build();
    auto again = [&]() -> Task<Role> {
        Factory quick{Ends::ok, 0ms};
        Outcome outcome = co_await map.get_or_fetch("/lost", std::move(quick));
        co_return outcome.role();
    };
    // `started`, not `joined`: the dead entry left under "/lost" must not be waited on, since
    // nothing would ever finish it.
    EXPECT_EQ(second.block_on(again()), Role::started);
    const MapStats stats = map.stats();
    EXPECT_EQ(stats.lost, 1U);
    // The hour-long fetch and its quick replacement.
    EXPECT_EQ(stats.fetches_started, 2U);
    EXPECT_EQ(stats.left_early, 1U);
    EXPECT_EQ(stats.entries, 0U);
}

}  // namespace
}  // namespace inflight
