// Misuse that debug builds stop with a message instead of running on over freed memory.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::Task;

#ifndef NDEBUG
struct Error {
    std::string message;
};
using Map = InflightMap<Error>;

Task<FetchResult<Error>> slow_fetch() {
    co_await runtime::sleep(5ms);
    co_return Bytes{1};
}

struct SlowFactory {
    Task<FetchResult<Error>> operator()() && { return slow_fetch(); }
};

// Borrows both the map and the URL for the whole call, as a caller may.
Task<void> call(Map& map, const std::string& url) {
    SlowFactory factory;
    (void)co_await map.get_or_fetch(url, std::move(factory));
}

Task<void> destroy_the_map_mid_call(std::unique_ptr<Map> map) {
    const std::string url = "https://example.com/a";
    auto caller = runtime::spawn(call(*map, url));
    co_await runtime::sleep(1ms);  // the call is parked on its fetch
    map.reset();
    co_await std::move(caller);
}

Task<void> change_the_url_mid_call(Map& map) {
    std::string url = "https://example.com/a";
    auto caller = runtime::spawn(call(map, url));
    co_await runtime::sleep(1ms);  // the call is parked on its fetch
    url[8] = 'E';
    co_await std::move(caller);
}

Task<void> borrow_correctly(Map& map) {
    const std::string url = "https://example.com/a";
    auto caller = runtime::spawn(call(map, url));
    co_await runtime::sleep(1ms);
    co_await std::move(caller);
}

#endif

TEST(InflightMapMisuseDeathTest, DebugBuildsStopWithAMessageWhenBorrowedStateGoesMidCall) {
#ifdef NDEBUG
    GTEST_SKIP() << "these checks are in debug builds only";
#else
    // The same flow, borrowing correctly, runs to its end.
    {
        Map map;
        auto rt = Builder::new_current_thread().enable_time().build();
        rt.block_on(borrow_correctly(map));
        EXPECT_EQ(map.in_flight_count(), 0U);
    }
    EXPECT_DEATH(
        {
            auto rt = Builder::new_current_thread().enable_time().build();
            rt.block_on(destroy_the_map_mid_call(std::make_unique<Map>()));
        },
        "an InflightMap was destroyed while calls on it are pending");
    EXPECT_DEATH(
        {
            Map map;
            auto rt = Builder::new_current_thread().enable_time().build();
            rt.block_on(change_the_url_mid_call(map));
        },
        "the URL of a get_or_fetch call was freed or changed while the call was pending");
#endif
}

}  // namespace
}  // namespace inflight
