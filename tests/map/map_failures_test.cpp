// Failures around a fetch that are not the fetch's own: a value whose copy throws, a factory
// that returns an empty task, an allocation that fails while the table makes an entry. None of
// them may leak, crash or poison the map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inflight/map/detail/key_table.hpp"
#include "inflight/map/empty_fetch_error.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"
#include "support/failing_allocation.hpp"

namespace inflight {
namespace {

using test_support::allocations_can_be_failed;
using test_support::fail_allocation_of;

using runtime::Task;

struct Failure {
    std::string message;
};

// A value that counts the live instances and whose copy throws while `fail_copies` is set.
struct Fragile {
    explicit Fragile(int v) : value(v) { ++live; }
    // The throw comes before the increment: an object whose constructor throws is never destroyed,
    // so counting it first would leave `live` one too high.
    Fragile(const Fragile& other) : value(other.value) {
        if (fail_copies) throw std::runtime_error("copy failed");
        ++live;
    }
    // A move counts as well, because the moved-from object still runs its own destructor. It
    // ignores `fail_copies`, so a value can be handed on by move while copies fail.
    Fragile(Fragile&& other) noexcept : value(other.value) { ++live; }
    Fragile& operator=(const Fragile&) = delete;
    Fragile& operator=(Fragile&&) = delete;
    ~Fragile() { --live; }

    int value;
    static inline std::atomic<int> live{0};
    static inline std::atomic<bool> fail_copies{false};
};

using FragileMap = InflightMap<Failure, Fragile>;

// The value is made only after the gate opens, so a flag set before then is in force for every
// copy of it. The shared pointer parameter keeps the barrier alive while the fetch is suspended.
Task<FetchResult<Failure, Fragile>> fragile_fetch(std::shared_ptr<runtime::Barrier> gate) {
    co_await gate->wait();
    co_return Fragile(7);
}

struct FragileFactory {
    explicit FragileFactory(std::shared_ptr<runtime::Barrier> g) : gate(std::move(g)) {}
    std::shared_ptr<runtime::Barrier> gate;
    Task<FetchResult<Failure, Fragile>> operator()() && { return fragile_fetch(std::move(gate)); }
};

// Turns either ending into text, so that the test can compare both callers at once. `map` is held
// by reference and has to outlive the task.
Task<std::string> fragile_caller(FragileMap& map, std::shared_ptr<runtime::Barrier> gate) {
    try {
        auto call = map.get_or_fetch("/fragile", FragileFactory(std::move(gate)));
        FetchOutcome<Failure, Fragile> outcome = co_await call;
        co_return "value " + std::to_string(outcome.value().value);
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
}

Task<void> open(runtime::Barrier& gate) {
    co_await gate.wait();
}

TEST(MapFailures, AValueWhoseCopyThrowsReachesThatCallerAndTheFetchIsReleased) {
    // The counter is static, so it starts from zero here. The inner block destroys the runtime,
    // the gate and the map before the final check, when any instance still counted is one that was
    // kept.
    Fragile::live = 0;
    {
        FragileMap map;
        // Two arrivals open the gate: the one fetch that both callers share, and the test body
        // through `open`.
        auto gate = std::make_shared<runtime::Barrier>(2);
        auto rt = runtime::Builder::new_current_thread().build();
        // The coroutine reaches its captures through the closure object, so the lambda is a named
        // local that outlives `block_on`.
        auto body = [&]() -> Task<std::vector<std::string>> {
            auto first = runtime::spawn(fragile_caller(map, gate));
            auto second = runtime::spawn(fragile_caller(map, gate));
            co_await runtime::yield_now();  // both wait on the fetch at its gate
            Fragile::fail_copies = true;    // the first caller copies, the last one moves
            co_await open(*gate);
            std::vector<std::string> results;
            results.push_back(co_await std::move(first));
            results.push_back(co_await std::move(second));
            // Cleared only once both callers have ended; being static, the flag would otherwise
            // stay set for later copies in this process.
            Fragile::fail_copies = false;
            co_return results;
        };
        EXPECT_EQ(rt.block_on(body()), (std::vector<std::string>{"copy failed", "value 7"}));
        EXPECT_EQ(map.in_flight_count(), 0U);
    }
    EXPECT_EQ(Fragile::live, 0) << "the fetch's state and its value were kept";
}

using Map = InflightMap<Failure>;

// `{}` gives a task with no coroutine behind it: the factory itself succeeds, but there is nothing
// to run.
struct EmptyTaskFactory {
    Task<FetchResult<Failure>> operator()() && { return {}; }
};

Task<FetchResult<Failure>> one_byte() {
    co_return Bytes{1};
}

struct OneByteFactory {
    Task<FetchResult<Failure>> operator()() && { return one_byte(); }
};

Task<std::string> describe_call(Map& map, const std::string& url, bool empty) {
    try {
        std::size_t size = 0;
        if (empty) {
            // The awaited outcome is a temporary that lives until the end of the full expression,
            // long enough to read its size.
            size = (co_await map.get_or_fetch(url, EmptyTaskFactory())).bytes().size();
        } else {
            size = (co_await map.get_or_fetch(url, OneByteFactory())).bytes().size();
        }
        co_return "bytes " + std::to_string(size);
    } catch (const EmptyFetchError&) {
        co_return "empty fetch";
    } catch (const std::bad_alloc&) {
        co_return "bad_alloc";
    } catch (const PoisonedError&) {
        co_return "poisoned";
    }
}

TEST(MapFailures, AFactoryReturningAnEmptyTaskFailsItsFetchWithAClearErrorAndPoisonsNothing) {
    Map map;
    auto rt = runtime::Builder::new_current_thread().build();
    const std::string url = "/a";
    EXPECT_EQ(rt.block_on(describe_call(map, url, true)), "empty fetch");
    EXPECT_EQ(map.in_flight_count(), 0U);
    EXPECT_EQ(rt.block_on(describe_call(map, url, false)), "bytes 1");
    // Only the empty task counts here; the second call on the same URL succeeded, which also shows
    // that no failed entry stayed behind.
    EXPECT_EQ(map.stats().ended_with_exception, 1U);
}

TEST(MapFailures, AnAllocationFailingWhileTheEntryIsMadeFailsThatCallAlone) {
    // Without control over the allocation functions the first call would not fail, and the
    // expected "bad_alloc" could not appear.
    if (!allocations_can_be_failed()) GTEST_SKIP() << "the allocation functions are replaced";
    Map map;
    auto rt = runtime::Builder::new_current_thread().build();
    const std::string url(1000, 'u');
    // The table's entry: its node with the key's bytes after it, one allocation.
    fail_allocation_of = sizeof(detail::KeyTable<SharedFetch<Failure>>::Node) + url.size();
    EXPECT_EQ(rt.block_on(describe_call(map, url, false)), "bad_alloc");
    // Disarmed before the retry, which needs an entry of the same size for the same URL.
    fail_allocation_of = 0;
    EXPECT_EQ(map.in_flight_count(), 0U) << "the table is unchanged, and the map not poisoned";
    EXPECT_EQ(rt.block_on(describe_call(map, url, false)), "bytes 1");
}

}  // namespace
}  // namespace inflight
