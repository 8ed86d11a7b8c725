// Keys that are not strings on the coroutine map: calls on one key join one fetch, calls on
// another start their own, however the key is hashed; a call by a key's view copies no key.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"
#include "support/key_types.hpp"

namespace inflight {
namespace {

using runtime::Task;
using test_support::CountedKey;

struct Failure {
    std::string message;
};

// A fetch yields its own number, once the gate opens.
Task<FetchResult<Failure>> gated_fetch(int number, runtime::Barrier& gate) {
    co_await gate.wait();
    co_return Bytes{static_cast<std::uint8_t>(number)};
}

// A class with a constructor, so that GCC 12 accepts it (see the README on that compiler).
struct GatedFactory {
    GatedFactory(int* starts_count, runtime::Barrier* opens) : starts(starts_count), gate(opens) {}
    int* starts;
    runtime::Barrier* gate;
    Task<FetchResult<Failure>> operator()() && { return gated_fetch(++*starts, *gate); }
};

template <class Map>
Task<std::string> caller(Map& map, typename Map::key_view_type key, GatedFactory factory) {
    FetchOutcome<Failure> outcome = co_await map.get_or_fetch(key, std::move(factory));
    co_return (outcome.role() == Role::started ? "started " : "joined ") +
        std::to_string(outcome.bytes().at(0));
}

// Two calls on key a and one on key b, all in flight at once; what each received.
template <class Case>
std::vector<std::string> two_keys_three_calls() {
    using Map = InflightMap<Failure, Bytes, typename Case::Key, typename Case::Hash>;
    Map map;
    int starts = 0;
    runtime::Barrier gate(3);  // the two fetches and the test
    const auto a = Case::a();
    const auto b = Case::b();
    auto rt = runtime::Builder::new_current_thread().build();
    auto body = [&]() -> Task<std::vector<std::string>> {
        std::vector<runtime::JoinHandle<std::string>> calls;
        calls.push_back(runtime::spawn(caller(map, a, GatedFactory(&starts, &gate))));
        calls.push_back(runtime::spawn(caller(map, a, GatedFactory(&starts, &gate))));
        calls.push_back(runtime::spawn(caller(map, b, GatedFactory(&starts, &gate))));
        co_await runtime::yield_now();
        EXPECT_EQ(map.in_flight_count(), 2U);
        co_await gate.wait();
        std::vector<std::string> results;
        for (auto& call : calls) results.push_back(co_await std::move(call));
        co_return results;
    };
    std::vector<std::string> results = rt.block_on(body());
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(map.stats().fetches_started, 2U);
    return results;
}

template <class Case>
class MapKeys : public testing::Test {};
using KeyCases = inflight::test_support::AllKeyCases<testing::Types>;
TYPED_TEST_SUITE(MapKeys, KeyCases);

TYPED_TEST(MapKeys, CallsOnOneKeyJoinOneFetchAndAnotherKeyStartsItsOwn) {
    EXPECT_EQ(two_keys_three_calls<TypeParam>(),
              (std::vector<std::string>{"started 1", "joined 1", "started 2"}));
}

TEST(MapKeyView, ACallByAViewBuildsAKeyOnlyForTheFetchItStartsAndCopiesNone) {
    CountedKey::reset();
    (void)two_keys_three_calls<test_support::CountedKeys>();
    EXPECT_EQ(CountedKey::made, 2) << "one key per entry, none for the call that joined";
    EXPECT_EQ(CountedKey::copies, 0);
}

}  // namespace
}  // namespace inflight
