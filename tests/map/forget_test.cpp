// forget: the next call starts afresh; the forgotten fetch's callers still get its outcome, and
// its clean-up never removes the entry that replaced it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"
#include "support/alive.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct Failure {
    std::string message;
};
using Map = InflightMap<Failure>;
using Outcome = FetchOutcome<Failure>;

constexpr const char* url = "https://a.invalid/page";

// A fetch yields its own number, so that a caller can tell which fetch it received.
Task<FetchResult<Failure>> gated_fetch(std::shared_ptr<int> starts, runtime::Barrier& gate,
                                       std::shared_ptr<int> frames) {
    test_support::Alive alive(std::move(frames));
    const auto number = static_cast<std::uint8_t>(++*starts);
    co_await gate.wait();
    co_return Bytes{number};
}

// A class with a constructor, so that GCC 12 accepts it (see the README on that compiler).
struct GatedFactory {
    GatedFactory(std::shared_ptr<int> starts_count, runtime::Barrier* opens,
                 std::shared_ptr<int> frames_alive)
        : starts(std::move(starts_count)), gate(opens), frames(std::move(frames_alive)) {}

    std::shared_ptr<int> starts;
    runtime::Barrier* gate;
    std::shared_ptr<int> frames;
    Task<FetchResult<Failure>> operator()() && {
        return gated_fetch(std::move(starts), *gate, std::move(frames));
    }
};

Task<void> open(runtime::Barrier& gate) {
    co_await gate.wait();
}

// Which fetch the caller received, or that it timed out.
Task<std::string> caller(Map& map, GatedFactory factory, std::chrono::nanoseconds limit) {
    auto call = map.get_or_fetch(url, std::move(factory)).with_timeout(limit);
    try {
        Outcome outcome = co_await call;
        co_return "fetch " + std::to_string(outcome.bytes().at(0));
    } catch (const runtime::TimedOut&) {
        co_return "timed out";
    }
}

TEST(Forget, CallersOfTheForgottenFetchGetItsOutcomeAndItsCleanUpLeavesTheNewerEntry) {
    Map map;
    auto starts = std::make_shared<int>(0);
    auto frames = std::make_shared<int>(0);
    runtime::Barrier first_gate(2);
    runtime::Barrier second_gate(2);
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        std::vector<runtime::JoinHandle<std::string>> first;
        for (int i = 0; i < 3; ++i) {
            GatedFactory factory{starts, &first_gate, frames};
            first.push_back(runtime::spawn(caller(map, std::move(factory), 1h)));
        }
        co_await runtime::yield_now();
        map.forget(url);
        EXPECT_EQ(map.in_flight_count(), 0U);
        // A second fetch starts while the first still runs.
        GatedFactory factory{starts, &second_gate, frames};
        auto second = runtime::spawn(caller(map, std::move(factory), 1h));
        co_await runtime::yield_now();
        EXPECT_EQ(*starts, 2);
        EXPECT_EQ(map.in_flight_count(), 1U);
        // The forgotten fetch's callers clean up after their outcome: the entry under the URL
        // is not theirs, and stays.
        co_await open(first_gate);
        std::vector<std::string> results;
        for (auto& handle : first) results.push_back(co_await std::move(handle));
        EXPECT_EQ(map.in_flight_count(), 1U) << "the second fetch, still running";
        co_await open(second_gate);
        results.push_back(co_await std::move(second));
        co_return results;
    };
    EXPECT_EQ(rt.block_on(body()),
              (std::vector<std::string>{"fetch 1", "fetch 1", "fetch 1", "fetch 2"}));
    EXPECT_EQ(*starts, 2);
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(*frames, 0);
    EXPECT_EQ(map.stats().forgotten, 1U);
}

TEST(Forget, AForgottenFetchWithoutWaitersIsDestroyedAndAMissingUrlIsLeftAlone) {
    Map map;
    auto starts = std::make_shared<int>(0);
    auto frames = std::make_shared<int>(0);
    runtime::Barrier gate(2);
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = [&]() -> Task<std::string> {
        GatedFactory factory{starts, &gate, frames};
        Task<std::string> leaving = caller(map, std::move(factory), 1ms);
        std::string result = co_await std::move(leaving);
        EXPECT_EQ(*frames, 1) << "the abandoned fetch waits at its gate";
        map.forget("https://a.invalid/other");
        EXPECT_EQ(map.in_flight_count(), 1U);
        map.forget(url);
        co_return result;
    };
    EXPECT_EQ(rt.block_on(body()), "timed out");
    EXPECT_EQ(*frames, 0) << "destroyed where it stood";
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(map.stats().forgotten, 1U);
}

}  // namespace
}  // namespace inflight
