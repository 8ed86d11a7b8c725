/*
 * Drives get_or_fetch with factories of several kinds on a single-threaded runtime. A call is
 * handed a factory, and once it is awaited the map either invokes that factory to start a fetch
 * for the URL or lets the call share a fetch that is already pending. The fetch coroutines that
 * yield a value raise a shared counter as they begin, so a test can compare fetches run with calls
 * made. Where calls must overlap they are gathered in a vector, moved into join_all and run by
 * block_on; outcomes, counter and in_flight_count are checked afterwards.
 */
#include "inflight/map/inflight_map.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::Task;

// The error side of a result here. A fetch may also return it directly, because a
// FetchResult<Failure> can be made from a Failure as well as from Bytes.
struct Failure {
    std::string message;
};
using Map = InflightMap<Failure>;
using Outcome = FetchOutcome<Failure>;

// A fetch that counts itself, sleeps, then yields its bytes; it reports where their buffer is,
// so that a test can tell the stored bytes from a copy of them.
Task<FetchResult<Failure>> fetch(std::shared_ptr<int> fetches, std::chrono::milliseconds delay,
                                 const std::uint8_t** buffer) {
    // Raised before any suspension, so it counts fetches that began, whether or not they finish.
    ++*fetches;
    // With 0ms the sleep is skipped and the coroutine runs to its end without suspending, which is
    // a separate path for the map.
    if (delay > 0ms) co_await runtime::sleep(delay);
    Bytes bytes{1, 2, 3};
    *buffer = bytes.data();
    // The local is moved into the result. The address recorded above stays useful only as long as
    // each hand-over moves the buffer instead of copying it.
    co_return bytes;
}

// Factories that own something have constructors: GCC 12 refuses owning aggregates.
struct Factory {
    Factory(std::shared_ptr<int> f, std::chrono::milliseconds d, const std::uint8_t** b)
        : fetches(std::move(f)), delay(d), buffer(b) {}
    std::shared_ptr<int> fetches;
    std::chrono::milliseconds delay;
    // Points at a local variable of the test, written when the fetch is about to finish, so that
    // variable must outlive the fetch.
    const std::uint8_t** buffer;
    // Can be invoked only on an expiring factory. The coroutine gets its own reference to the
    // counter, so it may outlive the factory.
    Task<FetchResult<Failure>> operator()() && { return fetch(fetches, delay, buffer); }
};

// Neither call is awaited, so the exception has to come from get_or_fetch itself and not from a
// later co_await.
TEST(InflightMap, AUrlOf4GiBOrMoreIsRefusedBeforeTheMapIsTouched) {
    Map map;
    auto fetches = std::make_shared<int>(0);
    const std::uint8_t* buffer = nullptr;
    // 4 GiB of address space that is never touched: the length is refused first.
    const std::size_t size = std::size_t{1} << 32;
    // Read-only and unreserved, the mapping claims address space without asking for 4 GiB of
    // memory.
    void* pages =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A limit on address space belongs to the machine, not to the map, so the test is skipped
    // instead of failed.
    if (pages == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space here";
    const std::string_view huge(static_cast<const char*>(pages), size);
    EXPECT_THROW((void)map.get_or_fetch(huge, Factory{fetches, 0ms, &buffer}), std::length_error);
    // One byte less gives 4,294,967,295, the largest length that fits 32 bits, and it is accepted.
    EXPECT_NO_THROW((void)map.get_or_fetch(huge.substr(1), Factory{fetches, 0ms, &buffer}));
    ::munmap(pages, size);
    // The accepted call was dropped without being awaited: making a call starts no fetch and adds
    // no entry.
    EXPECT_EQ(*fetches, 0);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

// A call parked in a caller's frame or a join's array: its size is the memory of a pending call.
static_assert(sizeof(void*) != 8 ||
              sizeof(decltype(std::declval<Map&>().get_or_fetch("", std::declval<Factory>()))) <=
                  64 + sizeof(Factory));

TEST(InflightMap, CallsMovedIntoJoinAllShareOneFetchPerUrl) {
    auto rt = Builder::new_current_thread().enable_time().build();
    Map map;
    auto fetches = std::make_shared<int>(0);
    const std::uint8_t* buffer = nullptr;
    const std::string urls[] = {"https://a.invalid/1", "https://a.invalid/2"};
    // The captures live in the lambda object, not in the coroutine frame, so body has to stay
    // alive until block_on returns.
    auto body = [&]() -> Task<std::vector<Outcome>> {
        // The call's type depends on the factory's type, hence the decltype. The vector moves
        // stored calls as it grows, so a call must be movable until it is awaited.
        std::vector<decltype(map.get_or_fetch(urls[0], std::declval<Factory>()))> calls;
        for (int i = 0; i < 6; ++i) {
            Factory factory{fetches, 5ms, &buffer};
            // Calls 0, 2 and 4 ask for the first URL and 1, 3 and 5 for the second. The 5 ms sleep
            // keeps both fetches pending while all six join, which gives 2 fetches.
            calls.push_back(map.get_or_fetch(urls[i % 2], std::move(factory)));
        }
        co_return co_await combinators::join_all(std::move(calls));
    };
    const std::vector<Outcome> outcomes = rt.block_on(body());
    ASSERT_EQ(outcomes.size(), 6U);
    for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.bytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(*fetches, 2);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

TEST(InflightMap, OnlyTheLastCallerOfAFetchReceivesTheStoredBytesTheOthersACopy) {
    auto rt = Builder::new_current_thread().enable_time().build();
    struct Case {
        int callers;
        std::chrono::milliseconds delay;
    };
    // A lone caller whose fetch does not suspend, a lone caller that waits, and three callers of
    // which two must get copies.
    for (const Case c : {Case{1, 0ms}, Case{1, 2ms}, Case{3, 2ms}}) {
        Map map;
        auto fetches = std::make_shared<int>(0);
        const std::uint8_t* buffer = nullptr;
        auto body = [&]() -> Task<std::vector<Outcome>> {
            std::vector<decltype(map.get_or_fetch("", std::declval<Factory>()))> calls;
            for (int i = 0; i < c.callers; ++i) {
                Factory factory{fetches, c.delay, &buffer};
                calls.push_back(map.get_or_fetch("https://a.invalid/x", std::move(factory)));
            }
            co_return co_await combinators::join_all(std::move(calls));
        };
        const std::vector<Outcome> outcomes = rt.block_on(body());
        std::size_t originals = 0;
        for (const Outcome& outcome : outcomes) {
            EXPECT_EQ(outcome.bytes(), (Bytes{1, 2, 3}));
            // The contents are equal everywhere, so only the address tells the stored buffer from
            // a copy.
            if (outcome.bytes().data() == buffer) ++originals;
        }
        EXPECT_EQ(originals, 1U) << c.callers << " callers";
        EXPECT_EQ(*fetches, 1);
    }
}

Task<FetchResult<Failure>> throwing_fetch() {
    // Suspends first, so that the exception arises while the caller is already waiting and not
    // during its first step.
    co_await runtime::sleep(1ms);
    throw std::runtime_error("fetch broke");
}

struct ThrowingFactory {
    Task<FetchResult<Failure>> operator()() && { return throwing_fetch(); }
};

TEST(InflightMap, AFetchThatThrowsReachesItsCallerAndLeavesNoEntryBehind) {
    auto rt = Builder::new_current_thread().enable_time().build();
    Map map;
    auto body = [&]() -> Task<std::string> {
        ThrowingFactory factory;
        try {
            (void)co_await map.get_or_fetch("https://a.invalid/broken", std::move(factory));
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(rt.block_on(body()), "fetch broke");
    EXPECT_EQ(map.in_flight_count(), 0U);  // the map is not poisoned either
    EXPECT_NO_THROW(map.cleanup_resolved("https://a.invalid/broken"));
    EXPECT_EQ(rt.block_on(body()), "fetch broke") << "a second call fetches, and fails, afresh";
}

// Futures of other types than a task yielding a FetchResult: anything whose result converts.
Task<Bytes> bytes_fetch(std::shared_ptr<int> fetches) {
    ++*fetches;
    co_await runtime::sleep(1ms);
    co_return Bytes{4, 5};
}

// Ends with an error as an ordinary value, unlike throwing_fetch, so the callers receive an
// outcome and no exception.
Task<Failure> failure_fetch(std::shared_ptr<int> fetches) {
    ++*fetches;
    co_await runtime::sleep(1ms);
    co_return Failure{"gone"};
}

struct BytesFactory {
    explicit BytesFactory(std::shared_ptr<int> f) : fetches(std::move(f)) {}
    std::shared_ptr<int> fetches;
    Task<Bytes> operator()() && { return bytes_fetch(fetches); }
};

struct FailureFactory {
    explicit FailureFactory(std::shared_ptr<int> f) : fetches(std::move(f)) {}
    std::shared_ptr<int> fetches;
    Task<Failure> operator()() && { return failure_fetch(fetches); }
};

TEST(InflightMap, AFetchOfAnotherFutureTypeIsSharedAndConverted) {
    auto rt = Builder::new_current_thread().enable_time().build();
    Map map;
    auto fetches = std::make_shared<int>(0);
    auto ok = [&]() -> Task<std::vector<Outcome>> {
        std::vector<decltype(map.get_or_fetch("", std::declval<BytesFactory>()))> calls;
        for (int i = 0; i < 3; ++i) {
            BytesFactory factory{fetches};
            calls.push_back(map.get_or_fetch("https://a.invalid/bytes", std::move(factory)));
        }
        co_return co_await combinators::join_all(std::move(calls));
    };
    const std::vector<Outcome> good = rt.block_on(ok());
    ASSERT_EQ(good.size(), 3U);
    for (const Outcome& outcome : good) EXPECT_EQ(outcome.bytes(), (Bytes{4, 5}));
    EXPECT_EQ(*fetches, 1);

    // The same map now takes a factory of another type: that type belongs to the call, not to the
    // map.
    auto failing = [&]() -> Task<std::vector<Outcome>> {
        std::vector<decltype(map.get_or_fetch("", std::declval<FailureFactory>()))> calls;
        for (int i = 0; i < 3; ++i) {
            FailureFactory factory{fetches};
            calls.push_back(map.get_or_fetch("https://a.invalid/gone", std::move(factory)));
        }
        co_return co_await combinators::join_all(std::move(calls));
    };
    const std::vector<Outcome> bad = rt.block_on(failing());
    ASSERT_EQ(bad.size(), 3U);
    for (const Outcome& outcome : bad) {
        // Stops the test before error() is dereferenced on an outcome that holds bytes.
        ASSERT_TRUE(outcome.is_err());
        EXPECT_EQ(outcome.error()->message, "gone");
        EXPECT_EQ(outcome.error(), bad[0].error());  // one error, shared
    }
    // The counter continues from the 1 of the first half, so the three failing calls added a
    // single fetch.
    EXPECT_EQ(*fetches, 2);
    EXPECT_EQ(map.in_flight_count(), 0U);
}

}  // namespace
}  // namespace inflight
