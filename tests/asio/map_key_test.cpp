// Keys that are not strings on the Asio map: calls on one key join one fetch, calls on another
// start their own, however the key is hashed; a call by a key's view builds its own key once
// and copies none.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "inflight/asio/inflight_map.hpp"
#include "support/key_types.hpp"

namespace {

namespace net = ::boost::asio;
using inflight::Bytes;
using inflight::test_support::CountedKey;

struct Failure {
    std::string message;
};
using Result = inflight::FetchResult<Failure>;

net::awaitable<Result> numbered(int number) {
    co_return Bytes{static_cast<std::uint8_t>(number)};
}

// Numbers the fetches in the order their factories run (at the call that starts each).
struct Numbered {
    explicit Numbered(int* starts_count) : starts(starts_count) {}
    int* starts;
    net::awaitable<Result> operator()() && { return numbered(++*starts); }
};

// Two calls on key a and one on key b, all made before any fetch runs; what each received.
template <class Case>
std::vector<std::string> two_keys_three_calls() {
    using Map =
        inflight::asio::InflightMap<Failure, Bytes, typename Case::Key, typename Case::Hash>;
    net::io_context io;
    Map map(io.get_executor());
    int starts = 0;
    std::vector<std::string> results(3);
    const auto record = [&](std::size_t i) {
        return [&results, i](std::exception_ptr error, inflight::FetchOutcome<Failure> outcome) {
            if (error) {
                results[i] = "exception";
                return;
            }
            results[i] = (outcome.role() == inflight::Role::started ? "started " : "joined ") +
                         std::to_string(outcome.bytes().at(0));
        };
    };
    map.async_get_or_fetch(Case::a(), Numbered(&starts), record(0));
    map.async_get_or_fetch(Case::a(), Numbered(&starts), record(1));
    map.async_get_or_fetch(Case::b(), Numbered(&starts), record(2));
    EXPECT_EQ(map.in_flight_count(), 2U);
    io.run();
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(map.stats().fetches_started, 2U);
    return results;
}

template <class Case>
class AsioMapKeys : public testing::Test {};
using KeyCases = inflight::test_support::AllKeyCases<testing::Types>;
TYPED_TEST_SUITE(AsioMapKeys, KeyCases);

TYPED_TEST(AsioMapKeys, CallsOnOneKeyJoinOneFetchAndAnotherKeyStartsItsOwn) {
    EXPECT_EQ(two_keys_three_calls<TypeParam>(),
              (std::vector<std::string>{"started 1", "joined 1", "started 2"}));
}

// The Asio map keeps each call's key (its initiation may run after the view is gone), and a
// fetch's entry and flight keep one each: all built from views, none copied.
TEST(AsioMapKeyView, ACallByAViewBuildsItsOwnKeyAndTwoForEachFetchAndCopiesNone) {
    CountedKey::reset();
    (void)two_keys_three_calls<inflight::test_support::CountedKeys>();
    EXPECT_EQ(CountedKey::made, 3 + 2 * 2) << "one per call, and two per fetch";
    EXPECT_EQ(CountedKey::copies, 0);
}

}  // namespace
