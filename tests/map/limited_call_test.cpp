// A caller's own deadline and stop token on a map call: it alone leaves, the fetch goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct Failure {
    std::string message;
};
using Map = InflightMap<Failure>;
using Outcome = FetchOutcome<Failure>;
// A gate that a fetch waits at until the test opens it by arriving second.
using Gate = std::shared_ptr<runtime::Barrier>;

constexpr const char* url = "https://a.invalid/page";

Gate make_gate() {
    return std::make_shared<runtime::Barrier>(2);
}

// Takes the gate by reference: a copied argument inside a co_await expression is destroyed
// twice by GCC 12.
Task<void> open(runtime::Barrier& gate) {
    co_await gate.wait();
}

Task<FetchResult<Failure>> gated_fetch(std::shared_ptr<int> starts, Gate gate) {
    const auto number = static_cast<std::uint8_t>(++*starts);
    co_await gate->wait();
    co_return Bytes{number};
}

// A class with a constructor, so that GCC 12 accepts it (see the README on that compiler).
struct GatedFactory {
    GatedFactory(std::shared_ptr<int> starts_count, Gate opens)
        : starts(std::move(starts_count)), gate(std::move(opens)) {}

    std::shared_ptr<int> starts;
    Gate gate;
    Task<FetchResult<Failure>> operator()() && {
        return gated_fetch(std::move(starts), std::move(gate));
    }
};

std::string describe(const Outcome& outcome) {
    if (outcome.is_err()) return "error " + outcome.error()->message;
    std::string text = "fetch";
    for (std::uint8_t byte : outcome.bytes()) text += " " + std::to_string(byte);
    return text + (outcome.role() == Role::started ? " started" : " joined");
}

// Each caller reports how it ended: the outcome it received, or which limit it left by.
template <class Awaitable>
Task<std::string> report(Awaitable& call) {
    try {
        Outcome outcome = co_await call;
        co_return describe(outcome);
    } catch (const runtime::TimedOut&) {
        co_return "timed out";
    } catch (const runtime::Cancelled&) {
        co_return "cancelled";
    }
}

Task<std::string> plain_caller(Map& map, GatedFactory factory) {
    auto call = map.get_or_fetch(url, std::move(factory));
    co_return co_await report(call);
}

Task<std::string> timed_caller(Map& map, GatedFactory factory, std::chrono::nanoseconds limit) {
    auto call = map.get_or_fetch(url, std::move(factory)).with_timeout(limit);
    co_return co_await report(call);
}

Task<std::string> stoppable_caller(Map& map, GatedFactory factory, std::stop_token token) {
    auto call = map.get_or_fetch(url, std::move(factory)).with_stop(std::move(token));
    co_return co_await report(call);
}

// A limited call waits without a frame of its own inside join_all, as a plain call does.
using TimedCall =
    decltype(std::declval<Map&>().get_or_fetch("", std::declval<GatedFactory>()).with_timeout(1ms));
static_assert(combinators::detail::FramelessAwaiter<TimedCall>);

TEST(LimitedCall, ACallerThatTimesOutLeavesAloneWhileNineOthersReceiveTheBytes) {
    // Where the caller that times out stands: the one that started the fetch (and drove it to
    // the gate), a joiner in the middle, or the last joiner.
    for (const std::size_t timed : {std::size_t{0}, std::size_t{4}, std::size_t{9}}) {
        Map map;
        auto starts = std::make_shared<int>(0);
        Gate gate = make_gate();
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        auto body = [&]() -> Task<std::vector<std::string>> {
            std::vector<runtime::JoinHandle<std::string>> callers;
            for (std::size_t i = 0; i < 10; ++i) {
                GatedFactory factory{starts, gate};
                if (i == timed) {
                    callers.push_back(runtime::spawn(timed_caller(map, std::move(factory), 1ms)));
                } else {
                    callers.push_back(runtime::spawn(plain_caller(map, std::move(factory))));
                }
            }
            std::vector<std::string> results(10);
            // The fetch waits at its gate until the deadline has sent its caller away.
            results[timed] = co_await std::move(callers[timed]);
            EXPECT_EQ(map.in_flight_count(), 1U);
            EXPECT_EQ(map.stats().left_early, 1U);
            co_await open(*gate);
            for (std::size_t i = 0; i < 10; ++i) {
                if (i != timed) results[i] = co_await std::move(callers[i]);
            }
            co_return results;
        };
        const std::vector<std::string> results = rt.block_on(body());
        for (std::size_t i = 0; i < 10; ++i) {
            const std::string expected = i == timed ? "timed out"
                                         : i == 0   ? "fetch 1 started"
                                                    : "fetch 1 joined";
            EXPECT_EQ(results[i], expected) << "caller " << i << ", the one timing out " << timed;
        }
        EXPECT_EQ(*starts, 1);
        EXPECT_EQ(map.in_flight_count(), 0U);
    }
}

TEST(LimitedCall, AStopLeavesOnlyItsCallerWhetherItComesBeforeDuringOrAfterTheWait) {
    enum class When { before_the_call, during_the_wait, after_the_outcome };
    struct Case {
        When when;
        std::string stopped_caller;
        int starts;
        std::uint64_t left_early;
    };
    const Case cases[] = {
        // Stopped before: it leaves without a look-up, so the plain caller starts the fetch.
        {When::before_the_call, "cancelled", 1, 1},
        {When::during_the_wait, "cancelled", 1, 1},
        // Stopped after the outcome is in: nothing is left to cancel.
        {When::after_the_outcome, "fetch 1 started", 1, 0},
    };
    for (const Case& c : cases) {
        Map map;
        auto starts = std::make_shared<int>(0);
        Gate gate = make_gate();
        std::stop_source stop;
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        auto body = [&]() -> Task<std::vector<std::string>> {
            if (c.when == When::before_the_call) stop.request_stop();
            GatedFactory first{starts, gate};
            GatedFactory second{starts, gate};
            auto stopped =
                runtime::spawn(stoppable_caller(map, std::move(first), stop.get_token()));
            auto plain = runtime::spawn(plain_caller(map, std::move(second)));
            co_await runtime::yield_now();  // both callers are waiting now
            if (c.when == When::during_the_wait) stop.request_stop();
            std::vector<std::string> results;
            if (c.when != When::after_the_outcome) {
                results.push_back(co_await std::move(stopped));
                co_await open(*gate);
                results.push_back(co_await std::move(plain));
                co_return results;
            }
            co_await open(*gate);
            results.push_back(co_await std::move(stopped));
            results.push_back(co_await std::move(plain));
            stop.request_stop();  // finds nothing registered
            co_return results;
        };
        const std::vector<std::string> results = rt.block_on(body());
        const auto index = static_cast<int>(c.when);
        EXPECT_EQ(results[0], c.stopped_caller) << "case " << index;
        EXPECT_EQ(results[1],
                  c.when == When::before_the_call ? "fetch 1 started" : "fetch 1 joined")
            << "case " << index;
        EXPECT_EQ(*starts, c.starts) << "case " << index;
        EXPECT_EQ(map.stats().left_early, c.left_early) << "case " << index;
        EXPECT_EQ(map.in_flight_count(), 0U) << "case " << index;
    }
}

TEST(LimitedCall, TheLastCallerLeavingKeepsTheFetchAndTheNextCallerJoinsIt) {
    Map map;
    auto starts = std::make_shared<int>(0);
    Gate gate = make_gate();
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> results;
        GatedFactory first{starts, gate};
        Task<std::string> leaving = timed_caller(map, std::move(first), 1ms);
        results.push_back(co_await std::move(leaving));
        EXPECT_EQ(map.in_flight_count(), 1U) << "the entry keeps the fetch at its gate";
        GatedFactory second{starts, gate};
        auto joiner = runtime::spawn(plain_caller(map, std::move(second)));
        co_await runtime::yield_now();
        co_await open(*gate);
        results.push_back(co_await std::move(joiner));
        co_return results;
    };
    EXPECT_EQ(rt.block_on(body()), (std::vector<std::string>{"timed out", "fetch 1 joined"}));
    EXPECT_EQ(*starts, 1) << "the joiner's factory is never invoked";
    EXPECT_EQ(map.in_flight_count(), 0U);
}

TEST(LimitedCall, AnOutcomeReadyBeforeTheDeadlineIsYieldedAndTheTimerLeavesNothingBehind) {
    Map map;
    auto starts = std::make_shared<int>(0);
    Gate gate = make_gate();
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::string> {
        GatedFactory factory{starts, gate};
        auto caller = runtime::spawn(timed_caller(map, std::move(factory), 1h));
        co_await runtime::yield_now();
        co_await open(*gate);
        co_return co_await std::move(caller);
    };
    // Returns at once: a timer still queued for an hour would be dropped with the runtime, but
    // a caller resumed by it after leaving would be a use after free (the sanitizers' part).
    EXPECT_EQ(rt.block_on(body()), "fetch 1 started");
    EXPECT_EQ(map.stats().left_early, 0U);
}

TEST(LimitedCall, ADeadlineNeedsTheTimerAndSaysSoBeforeTheMapIsLookedUp) {
    Map map;
    auto starts = std::make_shared<int>(0);
    auto rt = runtime::Builder::new_current_thread().build();
    auto body = [&]() -> Task<void> {
        GatedFactory factory{starts, make_gate()};
        co_await timed_caller(map, std::move(factory), 1ms);
    };
    EXPECT_THROW(rt.block_on(body()), std::logic_error);
    EXPECT_EQ(*starts, 0);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

TEST(LimitedCall, ADeadlineInsideJoinAllLeavesTheOtherCallsToSucceed) {
    Map map;
    auto starts = std::make_shared<int>(0);
    Gate slow = make_gate();
    Gate quick = make_gate();
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::string> {
        std::vector<TimedCall> calls;
        for (int i = 0; i < 3; ++i) {
            GatedFactory factory{starts, quick};
            calls.push_back(
                map.get_or_fetch("https://a.invalid/quick", std::move(factory)).with_timeout(1h));
        }
        GatedFactory factory{starts, slow};
        calls.push_back(
            map.get_or_fetch("https://a.invalid/slow", std::move(factory)).with_timeout(1ms));
        auto join = combinators::join_all(std::move(calls));
        auto opener = runtime::spawn(open(*quick));
        std::string result;
        try {
            (void)co_await std::move(join);
            result = "joined";
        } catch (const runtime::TimedOut&) {
            result = "timed out";
        }
        co_await std::move(opener);
        EXPECT_EQ(map.in_flight_count(), 1U) << "only the slow fetch is held, with nobody waiting";
        co_return result;
    };
    // join_all rethrows the one exception after every other call has completed.
    EXPECT_EQ(rt.block_on(body()), "timed out");
    EXPECT_EQ(*starts, 2);
    EXPECT_EQ(map.in_flight_count(), 0U) << "the slow fetch ended, lost with its runtime";
    const MapStats stats = map.stats();
    EXPECT_EQ(stats.calls, 4U);
    EXPECT_EQ(stats.joins, 2U);
    EXPECT_EQ(stats.left_early, 1U);
}

// A stop requested on another thread: the caller goes on on its own runtime's thread.
TEST(LimitedCall, AStopFromAnotherThreadResumesTheCallerOnItsOwnRuntime) {
    Map map;
    auto starts = std::make_shared<int>(0);
    Gate gate = make_gate();
    std::stop_source stop;
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    std::thread::id resumed_on;
    auto caller = [&]() -> Task<std::string> {
        GatedFactory factory{starts, gate};
        std::stop_token token = stop.get_token();
        std::string result = co_await stoppable_caller(map, std::move(factory), std::move(token));
        resumed_on = std::this_thread::get_id();
        co_return result;
    };
    auto body = [&]() -> Task<std::string> {
        auto waiting = runtime::spawn(caller());
        co_await runtime::yield_now();
        std::thread requester([&] { stop.request_stop(); });
        std::string result = co_await std::move(waiting);
        requester.join();
        EXPECT_EQ(map.in_flight_count(), 1U) << "the fetch stays, suspended at its gate";
        co_return result;
    };
    EXPECT_EQ(rt.block_on(body()), "cancelled");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_EQ(map.in_flight_count(), 0U) << "the fetch ended, lost with its runtime";
}

// The outcome (its gate opened on another runtime's thread) and a stop from that thread race;
// each round ends with exactly one of them, and the caller is resumed once.
TEST(LimitedCall, AnOutcomeRacingAStopFromAnotherThreadEndsTheWaitExactlyOnce) {
    int cancelled = 0;
    int received = 0;
    for (int round = 0; round < 200; ++round) {
        Map map;
        auto starts = std::make_shared<int>(0);
        Gate gate = make_gate();
        std::stop_source stop;
        int resumed = 0;
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        auto caller = [&]() -> Task<std::string> {
            GatedFactory factory{starts, gate};
            std::stop_token token = stop.get_token();
            std::string result =
                co_await stoppable_caller(map, std::move(factory), std::move(token));
            ++resumed;
            co_return result;
        };
        auto body = [&]() -> Task<std::string> {
            auto waiting = runtime::spawn(caller());
            co_await runtime::yield_now();
            std::thread other([&, round] {
                if (round % 2 == 0) stop.request_stop();
                auto elsewhere = runtime::Builder::new_current_thread().build();
                elsewhere.block_on(open(*gate));
                if (round % 2 == 1) stop.request_stop();
            });
            std::string result = co_await std::move(waiting);
            other.join();
            co_return result;
        };
        const std::string result = rt.block_on(body());
        ASSERT_EQ(resumed, 1);
        if (result == "cancelled") {
            ++cancelled;
            EXPECT_EQ(map.stats().left_early, 1U);
        } else {
            ++received;
            EXPECT_EQ(result, "fetch 1 started");
            EXPECT_EQ(map.stats().left_early, 0U);
        }
    }
    EXPECT_EQ(cancelled + received, 200);
}

Task<std::string> deadline_caller(Map& map, GatedFactory factory,
                                  std::chrono::steady_clock::time_point deadline) {
    auto call = map.get_or_fetch(url, std::move(factory)).with_deadline(deadline);
    co_return co_await report(call);
}

TEST(LimitedCall, LimitsOutOfTheClocksRangeSaturateAndAPastDeadlineFiresAtOnce) {
    using Clock = std::chrono::steady_clock;
    Map map;
    auto starts = std::make_shared<int>(0);
    Gate gate = make_gate();
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        // The far-future limits wait like a plain call; the past ones leave at once; none of
        // them may stop the others' timers (nor the gate's opener below) from firing.
        std::vector<runtime::JoinHandle<std::string>> callers;
        callers.push_back(runtime::spawn(timed_caller(map, {starts, gate}, 1h)));
        callers.push_back(
            runtime::spawn(timed_caller(map, {starts, gate}, std::chrono::nanoseconds::max())));
        callers.push_back(
            runtime::spawn(deadline_caller(map, {starts, gate}, Clock::time_point::max())));
        callers.push_back(
            runtime::spawn(deadline_caller(map, {starts, gate}, Clock::time_point::min())));
        callers.push_back(
            runtime::spawn(timed_caller(map, {starts, gate}, std::chrono::nanoseconds::min())));
        callers.push_back(runtime::spawn(deadline_caller(map, {starts, gate}, Clock::now())));
        std::vector<std::string> results(callers.size());
        for (std::size_t i = 3; i < callers.size(); ++i) {
            results[i] = co_await std::move(callers[i]);
        }
        co_await runtime::sleep(2ms);  // a timer after them still fires
        co_await open(*gate);
        for (std::size_t i = 0; i < 3; ++i) results[i] = co_await std::move(callers[i]);
        co_return results;
    };
    const auto start = Clock::now();
    EXPECT_EQ(rt.block_on(body()),
              (std::vector<std::string>{"fetch 1 started", "fetch 1 joined", "fetch 1 joined",
                                        "timed out", "timed out", "timed out"}));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(*starts, 1);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

Task<FetchResult<Failure>> fetch_after_one_pass(std::shared_ptr<int> starts) {
    const auto number = static_cast<std::uint8_t>(++*starts);
    co_await runtime::yield_now();
    co_return Bytes{number};
}

struct OnePassFactory {
    explicit OnePassFactory(std::shared_ptr<int> starts_count) : starts(std::move(starts_count)) {}
    std::shared_ptr<int> starts;
    Task<FetchResult<Failure>> operator()() && { return fetch_after_one_pass(std::move(starts)); }
};

Task<std::string> caller_with_passed_deadline(Map& map, std::shared_ptr<int> starts) {
    auto call = map.get_or_fetch(url, OnePassFactory(std::move(starts)))
                    .with_deadline(std::chrono::steady_clock::now() - 1ms);
    co_return co_await report(call);
}

TEST(LimitedCall, ADeadlineWhoseTimerFiresAfterTheOutcomeCameYieldsToItAndResumesOnce) {
    // The fetch's wake is queued in the callers' first pass, the deadlines' wakes after it when
    // the timers are looked at: in the next pass the outcome arrives first, each caller's timer
    // has already left the heap and cannot be taken back, and its wake comes after the outcome.
    // The callers must take the outcome, and be resumed once, after both wakes.
    Map map;
    auto starts = std::make_shared<int>(0);
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        std::vector<runtime::JoinHandle<std::string>> callers;
        for (int i = 0; i < 3; ++i) {
            callers.push_back(runtime::spawn(caller_with_passed_deadline(map, starts)));
        }
        std::vector<std::string> results;
        for (auto& caller : callers) results.push_back(co_await std::move(caller));
        co_return results;
    };
    EXPECT_EQ(rt.block_on(body()),
              (std::vector<std::string>{"fetch 1 started", "fetch 1 joined", "fetch 1 joined"}));
    EXPECT_EQ(map.stats().left_early, 0U);
    EXPECT_EQ(*starts, 1);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

Task<FetchResult<Failure>> sleepy_fetch(std::shared_ptr<int> starts, std::chrono::nanoseconds d) {
    const auto number = static_cast<std::uint8_t>(++*starts);
    co_await runtime::sleep(d);
    co_return Bytes{number};
}

struct SleepyFactory {
    SleepyFactory(std::shared_ptr<int> starts_count, std::chrono::nanoseconds d)
        : starts(std::move(starts_count)), delay(d) {}
    std::shared_ptr<int> starts;
    std::chrono::nanoseconds delay;
    Task<FetchResult<Failure>> operator()() && { return sleepy_fetch(std::move(starts), delay); }
};

Task<std::string> sleepy_caller(Map& map, const std::string& key, std::shared_ptr<int> starts,
                                std::chrono::nanoseconds limit) {
    auto call = map.get_or_fetch(key, SleepyFactory(std::move(starts), 5ms)).with_timeout(limit);
    co_return co_await report(call);
}

TEST(LimitedCall, FetchesWhoseCallersAllLeftLeaveTheMapAtTheirEndAndAreNeverJoinedAfterwards) {
    Map map;
    auto starts = std::make_shared<int>(0);
    std::vector<std::string> urls;
    for (int i = 0; i < 1000; ++i) urls.push_back("https://a.invalid/" + std::to_string(i));
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        std::vector<runtime::JoinHandle<std::string>> callers;
        for (const std::string& key : urls) {
            callers.push_back(runtime::spawn(sleepy_caller(map, key, starts, 1ms)));
        }
        std::vector<std::string> results;
        for (auto& caller : callers) results.push_back(co_await std::move(caller));
        EXPECT_EQ(map.stats().left_early, 1000U);
        co_await runtime::sleep(20ms);  // every fetch ends meanwhile, with nobody waiting
        EXPECT_EQ(map.in_flight_count(), 0U) << "nothing is kept after a fetch ends";
        // Asked again, a URL starts a fresh fetch: the ended one's value is never handed out.
        results.push_back(co_await sleepy_caller(map, urls[0], starts, 1h));
        co_return results;
    };
    const std::vector<std::string> results = rt.block_on(body());
    ASSERT_EQ(results.size(), 1001U);
    for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(results[i], "timed out") << i;
    EXPECT_EQ(results[1000], "fetch 233 started");  // the 1,001st start, as one byte
    EXPECT_EQ(*starts, 1001);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

}  // namespace
}  // namespace inflight
