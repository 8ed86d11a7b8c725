// Failures around a fetch of the map for plain threads that are not the fetch's own: a value
// whose copy throws, an allocation failing or stalling in the table, a thread that leaves its
// fetch mid-way. None may hang a caller, poison the map, or serve an ended fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "inflight/map/detail/key_table.hpp"
#include "inflight/map/detail/sharded_table.hpp"
#include "inflight/threads/inflight_map.hpp"
#include "support/failing_allocation.hpp"

// The address sanitizer's entry point, present only in a program built with it.
extern "C" void __asan_init() __attribute__((weak));

namespace inflight::threads {
namespace {

const bool address_sanitizer_present = &__asan_init != nullptr;

using namespace std::chrono_literals;
using test_support::allocation_held;
using test_support::allocations_can_be_failed;
using test_support::fail_allocation_of;
using test_support::hold_allocation_of;
using test_support::release_held;

struct Error {
    std::string text;
};

// Waits, with a generous limit, until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

// A value that counts its copies and whose copy throws while `fail_copies` is set.
struct Counted {
    explicit Counted(int v) : value(v) {}
    Counted(const Counted& other) : value(other.value) {
        if (fail_copies) throw std::runtime_error("copy failed");
        ++copies;
    }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;

    int value;
    static inline std::atomic<int> copies{0};
    static inline std::atomic<bool> fail_copies{false};
};
using CountedMap = InflightMap<Error, Counted>;

// One caller runs the fetch and `joiners` more join it; each result, the runner's first.
std::vector<std::string> share_one_fetch(CountedMap& map, std::size_t joiners) {
    std::vector<std::string> results(joiners + 1);
    auto fetch = [&]() -> FetchResult<Error, Counted> {
        eventually([&] { return map.stats().calls >= joiners + 1; });
        return Counted(7);
    };
    auto call = [&](std::size_t i) {
        try {
            // Limited, so that a joiner left hanging shows as a failure instead of a hung test.
            const auto outcome = map.get_or_fetch("/counted", fetch, 3s);
            results[i] = "value " + std::to_string(outcome.value().value);
        } catch (const std::exception& error) {
            results[i] = error.what();
        }
    };
    std::thread runner(call, 0);
    eventually([&] { return map.stats().calls >= 1; });
    std::vector<std::thread> others;
    for (std::size_t i = 1; i <= joiners; ++i) others.emplace_back(call, i);
    runner.join();
    for (std::thread& other : others) other.join();
    return results;
}

TEST(ThreadsMapFailures, EachCallerGetsOneCopyAndTheLastReaderTakesTheStoredValue) {
    struct Case {
        std::size_t joiners;
        int copies;  // as the coroutine map makes: one per caller but the last
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4, 4}}) {
        SCOPED_TRACE(c.joiners);
        CountedMap map;
        Counted::copies = 0;
        const std::vector<std::string> results = share_one_fetch(map, c.joiners);
        EXPECT_EQ(results, std::vector<std::string>(c.joiners + 1, "value 7"));
        EXPECT_EQ(Counted::copies.load(), c.copies);
    }
}

TEST(ThreadsMapFailures, ACopyThatThrowsFailsThatCallerAloneAndEndsTheFetchForTheJoiners) {
    CountedMap map;
    Counted::fail_copies = true;  // the runner copies; the one joiner takes the stored value
    const std::vector<std::string> results = share_one_fetch(map, 1);
    Counted::fail_copies = false;
    EXPECT_EQ(results, (std::vector<std::string>{"copy failed", "value 7"}));
    EXPECT_EQ(map.in_flight_count(), 0U);
}

using Map = InflightMap<Error>;
using Entry = inflight::detail::KeyTable<std::shared_ptr<detail::Flight<Error, Bytes>>>::Node;

TEST(ThreadsMapFailures, AnAllocationFailingInTheTableFailsThatCallAloneAndPoisonsNothing) {
    if (!allocations_can_be_failed()) GTEST_SKIP() << "the allocation functions are replaced";
    Map map;
    const std::string url(1000, 'u');
    auto fetch = [] { return FetchResult<Error>(Bytes{1}); };
    // The table's entry: its node with the key's bytes after it, one allocation.
    fail_allocation_of = sizeof(Entry) + url.size();
    EXPECT_THROW(map.get_or_fetch(url, fetch), std::bad_alloc);
    fail_allocation_of = 0;
    EXPECT_EQ(map.in_flight_count(), 0U) << "the table is unchanged, and the map not poisoned";
    EXPECT_EQ(map.get_or_fetch(url, fetch).bytes(), Bytes{1});
}

// The entry of an ended fetch leaves the map before any of its callers is woken: otherwise a
// call in between would join the ended fetch and receive an outcome that was ready before it
// called. The lock of the fetch's shard is held (an allocation of another call stalls under it)
// when the fetch ends, so its entry cannot leave yet, and the joiner must not be woken meanwhile.
TEST(ThreadsMapFailures, NoCallerIsWokenBeforeTheEndedFetchsEntryHasLeft) {
    if (!allocations_can_be_failed()) GTEST_SKIP() << "the allocation functions are replaced";
    Map map;
    // A URL whose entries share the shard, and so the lock, of "/u".
    std::string other;
    for (int i = 0; other.empty(); ++i) {
        std::string candidate = std::string(1000, 'o') + std::to_string(i);
        const auto shard = inflight::detail::TableProbe::shard_of(map, candidate);
        if (shard == inflight::detail::TableProbe::shard_of(map, "/u")) other = candidate;
    }
    allocation_held = false;
    release_held = false;
    std::thread stalled;
    auto fetch = [&]() -> FetchResult<Error> {
        eventually([&] { return map.stats().calls >= 2; });  // the joiner waits on this fetch
        stalled = std::thread([&] {
            hold_allocation_of = sizeof(Entry) + other.size();  // its entry, under the lock
            (void)map.get_or_fetch(other, [] { return FetchResult<Error>(Bytes{}); });
        });
        eventually([&] { return allocation_held.load(); });
        return Bytes{1};
    };
    std::atomic<bool> joiner_served{false};
    std::thread runner([&] { (void)map.get_or_fetch("/u", fetch); });
    eventually([&] { return map.stats().calls >= 1; });
    std::thread joiner([&] {
        (void)map.get_or_fetch("/u", fetch);
        joiner_served = true;
    });
    ASSERT_TRUE(eventually([&] { return allocation_held.load(); }));
    EXPECT_FALSE(eventually([&] { return joiner_served.load(); }, 200ms))
        << "a caller was woken while the ended fetch's entry still stood";
    release_held = true;
    runner.join();
    joiner.join();
    stalled.join();
    EXPECT_TRUE(joiner_served);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

// How the thread running a fetch leaves it mid-way.
enum class Leaves { by_pthread_exit, cancelled };

// Runs in a child process: a thread whose fetch leaves mid-way, and a caller that joined it.
// The leaving thread's unwinding goes on (the process lives), the entry goes, and the joiner
// takes the fetch over with its own callable. Exits 0 when all of that holds.
[[noreturn]] void leave_a_fetch(Leaves how) {
    Map map;
    std::atomic<bool> cancel_sent{false};
    auto leaving = [&]() -> FetchResult<Error> {
        while (map.stats().calls < 2) std::this_thread::yield();  // no cancellation point
        if (how == Leaves::by_pthread_exit) ::pthread_exit(nullptr);
        while (!cancel_sent) std::this_thread::yield();
        ::pthread_testcancel();
        return Bytes{1};
    };
    std::thread runner([&] { (void)map.get_or_fetch("/u", leaving); });
    eventually([&] { return map.stats().calls >= 1; });
    std::string joined;
    std::thread joiner([&] {
        const auto outcome = map.get_or_fetch("/u", [] { return FetchResult<Error>(Bytes{2, 2}); });
        joined = std::to_string(outcome.bytes().size()) +
                 (outcome.role() == Role::started ? " started" : " joined");
    });
    if (how == Leaves::cancelled) {
        eventually([&] { return map.stats().calls >= 2; });
        ::pthread_cancel(runner.native_handle());
        cancel_sent = true;
    }
    runner.join();
    joiner.join();
    const bool ok = joined == "2 started" && map.in_flight_count() == 0 && map.stats().lost == 1;
    std::fprintf(stderr, "joiner: %s, entries %zu, lost %llu\n", joined.c_str(),
                 map.in_flight_count(), static_cast<unsigned long long>(map.stats().lost));
    std::_Exit(ok ? 0 : 1);
}

TEST(ThreadsMapFailures, AThreadLeavingItsFetchMidWayUnwindsAndItsJoinerTakesTheFetchOver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(leave_a_fetch(Leaves::by_pthread_exit), ::testing::ExitedWithCode(0),
                "joiner: 2 started, entries 0, lost 1");
    // The address sanitizer leaves the stack that a cancellation unwound poisoned, and reports
    // the next frames on it as overflowing (pthread_exit's unwind it follows fine).
    if (address_sanitizer_present) {
        GTEST_SKIP() << "a cancellation's unwind confuses the address sanitizer";
    }
    EXPECT_EXIT(leave_a_fetch(Leaves::cancelled), ::testing::ExitedWithCode(0),
                "joiner: 2 started, entries 0, lost 1");
}

}  // namespace
}  // namespace inflight::threads
