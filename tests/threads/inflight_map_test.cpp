// What the map for plain threads does beyond the shared behaviour cases: a caller's own limits,
// one exception object for every caller, a fetch that asks for its own URL, forget.
#include "inflight/threads/inflight_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace inflight::threads {
namespace {

using namespace std::chrono_literals;

struct Error {
    std::string text;
};
using Map = InflightMap<Error>;

// Blocks until `map` has counted `calls` look-ups: every call that reached the table by then has
// started or joined its fetch.
void wait_for_calls(Map& map, std::uint64_t calls) {
    // The time limit turns a look-up that never comes into a test failure instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (map.stats().calls < calls && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50us);
    }
    ASSERT_GE(map.stats().calls, calls);
}

// A fetch held at a gate that the test opens.
struct Gate {
    // Must be declared before `open`, whose initializer takes the future from it. The gate opens
    // once: a second set_value would throw.
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
};

// Four callers share one fetch held at the gate: the starter, one with a deadline, one with a stop
// token and one without limits. Two leave early, and the other two must still get the bytes.
TEST(ThreadsMap, ACallerLeavesAtItsDeadlineOrStopWhileTheFetchRunsOnForTheOthers) {
    Map map;
    Gate gate;
    std::atomic<int> runs{0};
    auto fetch = [&]() -> FetchResult<Error> {
        ++runs;
        gate.open.wait();
        return Bytes{7};
    };
    // Each string is written by one thread and read only after that thread is joined, so no lock
    // is needed.
    std::string starter, timed, stopped, plain;
    std::stop_source stop;
    std::thread first([&] {
        starter = map.get_or_fetch("u", fetch).role() == Role::started ? "started" : "joined";
    });
    // Makes the first thread the starter for certain; otherwise any of the four could start the
    // fetch and the expected roles would vary.
    wait_for_calls(map, 1);
    std::thread second([&] {
        try {
            (void)map.get_or_fetch("u", fetch, 1ms);
            timed = "outcome";
        } catch (const runtime::TimedOut&) {
            timed = "timed out";
        }
    });
    std::thread third([&] {
        try {
            (void)map.get_or_fetch("u", fetch, std::chrono::nanoseconds::max(), stop.get_token());
            stopped = "outcome";
        } catch (const runtime::Cancelled&) {
            stopped = "cancelled";
        }
    });
    std::thread fourth([&] {
        const FetchOutcome<Error> outcome = map.get_or_fetch("u", fetch);
        plain = outcome.bytes() == Bytes{7} && outcome.role() == Role::joined ? "joined" : "?";
    });
    // The stop must come after the third caller's look-up: a call that is already stopped leaves
    // without being counted, and the count would stay below 4.
    wait_for_calls(map, 4);
    second.join();  // its deadline passed while the fetch waits at the gate
    stop.request_stop();
    third.join();
    EXPECT_EQ(map.in_flight_count(), 1U) << "the fetch runs on";
    gate.opened.set_value();
    first.join();
    fourth.join();
    EXPECT_EQ(starter, "started");
    EXPECT_EQ(timed, "timed out");
    EXPECT_EQ(stopped, "cancelled");
    EXPECT_EQ(plain, "joined");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(map.in_flight_count(), 0U);
    // The two are the timed and the stopped caller.
    EXPECT_EQ(map.stats().left_early, 2U);
    // A stop requested before the call leaves at once, without a look-up.
    EXPECT_THROW((void)map.get_or_fetch("u", fetch, 1h, stop.get_token()), runtime::Cancelled);
    EXPECT_EQ(runs, 1);
}

TEST(ThreadsMap, EveryCallerOfAFetchThatThrowsRethrowsTheOneExceptionObject) {
    Map map;
    Gate gate;
    auto fetch = [&]() -> FetchResult<Error> {
        gate.open.wait();
        throw std::runtime_error("reset");
    };
    // One slot for each thread, and the vector is not resized while they run, so the writes do not
    // collide.
    std::vector<std::exception_ptr> thrown(3);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < thrown.size(); ++i) {
        callers.emplace_back([&, i] {
            try {
                (void)map.get_or_fetch("u", fetch);
            } catch (...) {
                thrown[i] = std::current_exception();
            }
        });
    }
    // All three must have joined before the gate opens. A later caller could find the entry gone,
    // start a fetch of its own and catch a different exception object.
    wait_for_calls(map, 3);
    gate.opened.set_value();
    for (std::thread& caller : callers) caller.join();
    for (const std::exception_ptr& error : thrown) {
        // A null pointer means that the caller caught nothing; without this check three nulls
        // would compare equal below.
        ASSERT_TRUE(error);
        EXPECT_EQ(error, thrown.front()) << "one object, not copies";
    }
    EXPECT_EQ(map.stats().ended_with_exception, 1U);
    EXPECT_EQ(map.get_or_fetch("u", [] { return FetchResult<Error>(Bytes{1}); }).bytes(), Bytes{1})
        << "the exception does not stick to the URL";
}

// The inner call for "u" runs on the thread that is fetching "u", so joining would mean waiting
// for itself. The refusal is caught inside the fetch, which then goes on and returns the bytes
// fetched for "v" as its own.
TEST(ThreadsMap, AFetchAskingForItsOwnUrlIsRefusedAndMayAskForOthers) {
    Map map;
    std::string inner;
    const FetchOutcome<Error> outcome = map.get_or_fetch("u", [&]() -> FetchResult<Error> {
        try {
            (void)map.get_or_fetch("u", [] { return FetchResult<Error>(Bytes{}); });
        } catch (const ReentrantCallError&) {
            inner = "refused";
        }
        return map.get_or_fetch("v", [] { return FetchResult<Error>(Bytes{2}); }).bytes();
    });
    EXPECT_EQ(inner, "refused");
    EXPECT_EQ(outcome.bytes(), Bytes{2});
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_NO_THROW((void)map.in_flight_count()) << "nothing is poisoned";
}

TEST(ThreadsMap, CallersOfAForgottenFetchGetItsOutcomeAndItsEndLeavesTheNewerEntry) {
    Map map;
    // Separate gates let the first fetch end while the second is still held.
    Gate first_gate, second_gate;
    // The returned fetch refers to the gate without owning it, so the gates must outlive the
    // threads that run it.
    auto gated = [](Gate& gate, std::uint8_t byte) {
        return [&gate, byte]() -> FetchResult<Error> {
            gate.open.wait();
            return Bytes{byte};
        };
    };
    Bytes first_bytes, joined_bytes, second_bytes;
    std::thread first([&] { first_bytes = map.get_or_fetch("u", gated(first_gate, 1)).bytes(); });
    wait_for_calls(map, 1);
    // The 9 would show up only if this caller's own fetch ran; getting 1 proves that it joined the
    // first.
    std::thread joiner([&] { joined_bytes = map.get_or_fetch("u", gated(first_gate, 9)).bytes(); });
    wait_for_calls(map, 2);
    // Drops the entry while the first fetch still waits at its gate, so the count falls to 0
    // although two callers are waiting.
    map.forget("u");
    EXPECT_EQ(map.in_flight_count(), 0U);
    std::thread second(
        [&] { second_bytes = map.get_or_fetch("u", gated(second_gate, 2)).bytes(); });
    // The newer fetch must have its entry in place before the first one ends, or the check that
    // this entry survives would prove nothing.
    wait_for_calls(map, 3);
    first_gate.opened.set_value();
    first.join();
    joiner.join();
    // Both fetches used the key "u", so an ending fetch that removed whatever entry stands under
    // its URL would leave 0 here.
    EXPECT_EQ(map.in_flight_count(), 1U) << "the newer fetch stays";
    second_gate.opened.set_value();
    second.join();
    EXPECT_EQ(first_bytes, Bytes{1});
    EXPECT_EQ(joined_bytes, Bytes{1});
    EXPECT_EQ(second_bytes, Bytes{2});
    EXPECT_EQ(map.stats().forgotten, 1U);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

}  // namespace
}  // namespace inflight::threads
