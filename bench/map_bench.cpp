// Per-call costs of the in-flight map beside the floors they are judged against, all measured in
// this one binary: see README.md in this folder for what each figure means.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/threads/inflight_map.hpp"

namespace inflight::bench {
namespace {

using Map = InflightMap<BenchError>;
using Outcome = FetchOutcome<BenchError>;
using Clock = std::chrono::steady_clock;

// The map's own table: keys that carry their keyed SipHash, looked up by string_view and hash.
template <class Value>
using Table =
    std::unordered_map<detail::HashedKey, Value, detail::KeyedStringHash, detail::HashedKeyEqual>;

constexpr std::size_t table_size = 100;

template <class Value>
Table<Value> new_table(const detail::KeyedStringHash& hash) {
    return Table<Value>(0, hash);
}

// (a) The look-up floor: a call's look-up and its clean-up's, each hashing the URL and finding
// it under the lock.
void BM_LookupFloor(benchmark::State& state) {
    std::mutex mutex;
    const detail::KeyedStringHash hash(detail::KeyedStringHash::random_key());
    auto table = new_table<SharedFetch<BenchError>>(hash);
    for (std::size_t i = 0; i < table_size; ++i) {
        std::string url = url_of(i);
        const std::uint32_t h = hash(url);
        table.emplace(detail::HashedKey{std::move(url), h},
                      make_shared_fetch<BenchError>(ready_fetch()));
    }
    const std::string url = url_of(table_size / 2);
    const std::string_view key = url;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            const detail::HashedView probe{key, hash(key)};
            std::lock_guard lock(mutex);
            auto found = table.find(probe);
            benchmark::DoNotOptimize(found);
        }
    }
}
BENCHMARK(BM_LookupFloor);

// (b) The insert floor: a copied key with a make_shared value in, then out, each under the lock.
void BM_InsertFloor(benchmark::State& state) {
    std::mutex mutex;
    const detail::KeyedStringHash hash(detail::KeyedStringHash::random_key());
    auto table = new_table<std::shared_ptr<std::uint64_t>>(hash);
    for (std::size_t i = 0; i < table_size; ++i) {
        std::string url = url_of(i);
        const std::uint32_t h = hash(url);
        table.emplace(detail::HashedKey{std::move(url), h}, std::make_shared<std::uint64_t>(i));
    }
    const std::string url = url_of(table_size + 1);
    const std::string_view key = url;
    for (auto _ : state) {
        {
            const std::uint32_t h = hash(key);
            std::lock_guard lock(mutex);
            table.emplace(detail::HashedKey{std::string(key), h},
                          std::make_shared<std::uint64_t>(1));
        }
        {
            const detail::HashedView probe{key, hash(key)};
            std::lock_guard lock(mutex);
            table.erase(table.find(probe));
        }
    }
}
BENCHMARK(BM_InsertFloor);

// (c) The parked-coroutine floor: the smallest coroutine that links itself into a list, suspends,
// and is resumed from the list to its end.
struct ParkedList {
    struct Node {
        Node* next = nullptr;
        std::coroutine_handle<> frame;
    };
    Node* head = nullptr;
};

std::size_t parked_frame_bytes = 0;

struct ParkedTask {
    struct promise_type {
        static void* operator new(std::size_t size) {
            parked_frame_bytes = size;
            return ::operator new(size);
        }
        static void operator delete(void* frame, std::size_t size) noexcept {
            ::operator delete(frame, size);
        }
        ParkedTask get_return_object() noexcept {
            return ParkedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> frame;
};

struct Park {
    ParkedList& list;
    ParkedList::Node node;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        node.frame = h;
        node.next = list.head;
        list.head = &node;
    }
    void await_resume() const noexcept {}
};

ParkedTask parked(ParkedList& list, std::size_t& resumed) {
    Park park{list, {}};
    co_await park;
    ++resumed;
}

void BM_ParkedCoroutineFloor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    ParkedList list;
    std::size_t resumed = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) (void)parked(list, resumed);
        while (list.head) {
            ParkedList::Node* node = list.head;
            list.head = node->next;
            node->frame.resume();
        }
    }
    if (resumed != count * state.iterations()) state.SkipWithError("a parked coroutine was lost");
    state.counters["bytes_per_frame"] = static_cast<double>(parked_frame_bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(count * state.iterations()));
}
BENCHMARK(BM_ParkedCoroutineFloor)->Arg(100);

Detached creator(Map& map, std::string_view url, std::shared_ptr<runtime::Barrier> gate,
                 Latch& done) {
    GatedFactory factory{std::move(gate)};
    Outcome outcome = co_await map.get_or_fetch(url, std::move(factory));
    benchmark::DoNotOptimize(outcome);
    done.arrive();
}

Detached joiner(Map& map, std::string_view url, Latch& done) {
    ReadyFactory factory;
    Outcome outcome = co_await map.get_or_fetch(url, std::move(factory));
    benchmark::DoNotOptimize(outcome);
    done.arrive();
}

runtime::Task<void> join_rounds(benchmark::State& state, std::size_t waiters) {
    Map map;
    const std::string url = url_of(1);
    Latch done;
    for (auto _ : state) {
        auto gate = std::make_shared<runtime::Barrier>(2);
        done.reset(waiters + 1);
        creator(map, url, gate, done).frame.resume();  // in flight, parked at the gate
        const auto start = Clock::now();
        for (std::size_t i = 0; i < waiters; ++i) joiner(map, url, done).frame.resume();
        (void)co_await gate->wait();  // releases the fetch
        co_await done.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (map.in_flight_count() != 0) state.SkipWithError("an entry was left in the map");
}

// A call that joins a fetch in flight: registration, wake-up, its copy of the outcome and its
// clean-up; timed from the first join to the last caller's end (the creator's end included).
void BM_Join(benchmark::State& state) {
    const auto waiters = static_cast<std::size_t>(state.range(0));
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(join_rounds(state, waiters));
    state.SetItemsProcessed(static_cast<std::int64_t>(waiters * state.iterations()));
}
BENCHMARK(BM_Join)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime();

runtime::Task<void> miss_rounds(benchmark::State& state) {
    Map map;
    const std::string url = url_of(2);
    for (auto _ : state) {
        ReadyFactory factory;
        Outcome outcome = co_await map.get_or_fetch(url, std::move(factory));
        benchmark::DoNotOptimize(outcome);
    }
    if (map.in_flight_count() != 0) state.SkipWithError("an entry was left in the map");
}

// A call on an empty map whose fetch finishes without suspending: miss, factory, insert, drive,
// outcome, removal.
void BM_Miss(benchmark::State& state) {
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(miss_rounds(state));
}
BENCHMARK(BM_Miss);

// (e) The map for plain threads, one call on a URL nobody else asks for: look-up and insert, the
// fetch (which yields at once), removal and the end handed to the (absent) waiters.
void BM_ThreadsCall(benchmark::State& state) {
    threads::InflightMap<BenchError> map;
    const std::string url = url_of(1);
    for (auto _ : state) {
        FetchOutcome<BenchError> outcome =
            map.get_or_fetch(url, [] { return FetchResult<BenchError>(Bytes{1}); });
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_ThreadsCall);

// Its floor: the least a coalescer on a mutex and a condition variable does for such a call. A
// table of states by copied key under one mutex: insert, run the fetch, erase, then store the
// outcome under the state's own mutex and notify its condition variable.
void BM_ThreadsFloor(benchmark::State& state) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<Bytes> bytes;
    };
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Slot>> table;
    const std::string url = url_of(1);
    for (auto _ : state) {
        std::shared_ptr<Slot> slot = std::make_shared<Slot>();
        {
            std::lock_guard lock(mutex);
            table.emplace(url, slot);
        }
        Bytes bytes{1};
        {
            std::lock_guard lock(mutex);
            table.erase(url);
        }
        {
            std::lock_guard lock(slot->mutex);
            slot->bytes = bytes;
            slot->done = true;
        }
        slot->ended.notify_all();
        Bytes copy = *slot->bytes;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ThreadsFloor);

}  // namespace
}  // namespace inflight::bench

BENCHMARK_MAIN();
