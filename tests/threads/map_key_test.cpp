// Keys that are not strings on the map for plain threads: calls on one key join one fetch,
// calls on another run their own, however the key is hashed; a call by a key's view copies no
// key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "inflight/threads/inflight_map.hpp"
#include "support/key_types.hpp"

namespace inflight::threads {
namespace {

using namespace std::chrono_literals;
using test_support::CountedKey;

struct Failure {
    std::string message;
};

// Blocks until `map` has counted `calls` look-ups.
template <class Map>
void wait_for_calls(Map& map, std::uint64_t calls) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (map.stats().calls < calls && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50us);
    }
    ASSERT_GE(map.stats().calls, calls);
}

// Two calls on key a and one on key b, all in flight at once; what each received.
template <class Case>
std::vector<std::string> two_keys_three_calls() {
    using Map = InflightMap<Failure, Bytes, typename Case::Key, typename Case::Hash>;
    Map map;
    std::atomic<int> starts{0};
    std::promise<void> opened;
    const std::shared_future<void> open = opened.get_future().share();
    auto fetch = [&]() -> FetchResult<Failure> {
        const auto number = static_cast<std::uint8_t>(++starts);
        open.wait();
        return Bytes{number};
    };
    std::vector<std::string> results(3);
    std::vector<std::thread> threads;
    const auto call = [&](std::size_t i, typename Map::key_view_type key) {
        threads.emplace_back([&, i, key] {
            const FetchOutcome<Failure> outcome = map.get_or_fetch(key, fetch);
            results[i] = (outcome.role() == Role::started ? "started " : "joined ") +
                         std::to_string(outcome.bytes().at(0));
        });
    };
    // Each step waits for the last: the first fetch runs before the second starts, so that the
    // numbers say which fetch each caller received.
    const auto wait_for_starts = [&](int count) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (starts < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(50us);
        }
    };
    call(0, Case::a());
    wait_for_starts(1);
    call(1, Case::a());
    wait_for_calls(map, 2);
    call(2, Case::b());
    wait_for_starts(2);
    EXPECT_EQ(map.in_flight_count(), 2U);
    opened.set_value();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(map.stats().fetches_started, 2U);
    return results;
}

template <class Case>
class ThreadsMapKeys : public testing::Test {};
using KeyCases = inflight::test_support::AllKeyCases<testing::Types>;
TYPED_TEST_SUITE(ThreadsMapKeys, KeyCases);

TYPED_TEST(ThreadsMapKeys, CallsOnOneKeyJoinOneFetchAndAnotherKeyRunsItsOwn) {
    EXPECT_EQ(two_keys_three_calls<TypeParam>(),
              (std::vector<std::string>{"started 1", "joined 1", "started 2"}));
}

TEST(ThreadsMapKeyView, ACallByAViewBuildsAKeyOnlyForTheFetchItRunsAndCopiesNone) {
    CountedKey::reset();
    (void)two_keys_three_calls<test_support::CountedKeys>();
    EXPECT_EQ(CountedKey::made, 2) << "one key per entry, none for the call that joined";
    EXPECT_EQ(CountedKey::copies, 0);
}

}  // namespace
}  // namespace inflight::threads
