// The large runs of the in-flight map, with their figures printed: the drain burst, a million
// calls over a hundred URLs, one fetch with a million joiners, and a million spawned tasks on one
// call each; and one map shared by runtimes on several threads. Run one mode per process
// (`map_harness burst|scale|joiners|spawned|cores|peer`), so that peak memory belongs to that run
// alone.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "counting_allocator.hpp"
#include "inflight/combinators/join_all.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::bench {
namespace {

using namespace std::chrono_literals;
using Map = InflightMap<BenchError>;
using Outcome = FetchOutcome<BenchError>;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Page faults of this process so far that the kernel served without I/O: each is a first touch
// of fresh memory, so they count what handing out pages costs.
std::size_t minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_minflt);
}

// When the calls of a run have reached the map: the moment the last of them joined or started
// its fetch (its await_suspend returned, or it found the outcome ready).
struct Arrivals {
    std::size_t expected = 0;
    std::size_t reached = 0;
    Clock::time_point released;
    Clock::time_point all_reached;

    void arrive() {
        if (++reached == expected) all_reached = Clock::now();
    }
};

// The arrivals of the run in progress: one run at a time per process, so the calls need not
// carry a pointer to them (the measuring would otherwise add a word to every pending call).
Arrivals* current_arrivals = nullptr;

// Wraps a call's awaiter and counts its arrival at the map.
template <class Awaiter>
class Reaching {
public:
    explicit Reaching(Awaiter awaiter) : inner_(std::move(awaiter)) {}
    Reaching(Reaching&&) noexcept = default;

    bool await_ready() {
        if (inner_.await_ready()) {
            current_arrivals->arrive();
            return true;
        }
        return false;
    }
    bool await_suspend(runtime::detail::Resumable waiter) {
        const bool suspended = inner_.await_suspend(waiter);
        current_arrivals->arrive();
        return suspended;
    }
    decltype(auto) await_resume() { return inner_.await_resume(); }

private:
    Awaiter inner_;
};

template <class Awaiter>
Reaching<Awaiter> reaching(Awaiter awaiter) {
    return Reaching<Awaiter>(std::move(awaiter));
}

// What the fetch of one URL does: shared by every call of that URL, as a client would be.
struct FetchPlan {
    std::atomic<std::size_t>* fetches;
    std::chrono::milliseconds delay;
    std::uint8_t byte;
};

// A fetch that counts itself, sleeps, and yields one byte.
runtime::Task<FetchResult<BenchError>> sleeping_fetch(const FetchPlan* plan) {
    plan->fetches->fetch_add(1, std::memory_order_relaxed);
    co_await runtime::sleep(plan->delay);
    co_return Bytes{plan->byte};
}

// One pointer, as a factory that holds a client handle is.
struct SleepingFactory {
    const FetchPlan* plan;
    runtime::Task<FetchResult<BenchError>> operator()() && { return sleeping_fetch(plan); }
};

// One caller task: waits at the barrier, then calls every URL at once and joins the calls.
runtime::Task<std::size_t> caller_task(std::shared_ptr<Map> map,
                                       const std::vector<FetchPlan>* plans,
                                       std::shared_ptr<runtime::Barrier> barrier) {
    const runtime::BarrierWaitResult wait = co_await barrier->wait();
    if (wait.is_leader) current_arrivals->released = Clock::now();
    const std::size_t url_count = plans->size();
    // The task's own URL text, in one piece.
    std::string text;
    text.reserve(url_count * 40);
    for (std::size_t j = 0; j < url_count; ++j) text += url_of(j);
    const std::size_t url_length = text.size() / url_count;
    using Call = decltype(map->get_or_fetch(std::string_view(), std::declval<SleepingFactory>()));
    std::vector<Reaching<Call>> calls;
    calls.reserve(url_count);
    for (std::size_t j = 0; j < url_count; ++j) {
        const std::string_view url(text.data() + j * url_length, url_length);
        SleepingFactory factory{&(*plans)[j]};
        calls.push_back(reaching(map->get_or_fetch(url, std::move(factory))));
    }
    std::vector<Outcome> outcomes = co_await combinators::join_all(std::move(calls));
    std::size_t ok = 0;
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        if (outcomes[j].is_ok() && outcomes[j].bytes() == Bytes{static_cast<std::uint8_t>(j)}) ++ok;
    }
    co_return ok;
}

struct RunFigures {
    std::size_t fetches = 0;
    std::size_t correct = 0;
    double burst_ms = 0;
    double total_ms = 0;
};

runtime::Task<RunFigures> run_callers(std::size_t tasks, std::size_t url_count,
                                      std::chrono::milliseconds delay) {
    auto map = std::make_shared<Map>();
    std::atomic<std::size_t> fetches{0};
    auto barrier = std::make_shared<runtime::Barrier>(tasks);
    Arrivals arrivals;
    arrivals.expected = tasks * url_count;
    current_arrivals = &arrivals;
    std::vector<FetchPlan> plans;
    for (std::size_t j = 0; j < url_count; ++j) {
        plans.push_back(FetchPlan{&fetches, delay, static_cast<std::uint8_t>(j)});
    }
    std::vector<runtime::JoinHandle<std::size_t>> handles;
    handles.reserve(tasks);
    for (std::size_t i = 0; i < tasks; ++i) {
        handles.push_back(runtime::spawn(caller_task(map, &plans, barrier)));
    }
    RunFigures figures;
    for (auto& handle : handles) figures.correct += co_await std::move(handle);
    const auto end = Clock::now();
    figures.fetches = fetches.load();
    figures.burst_ms = ms_between(arrivals.released, arrivals.all_reached);
    figures.total_ms = ms_between(arrivals.released, end);
    if (map->in_flight_count() != 0) std::printf("ERROR: entries left in the map\n");
    current_arrivals = nullptr;
    co_return figures;
}

RunFigures run_once(std::size_t tasks, std::size_t url_count, std::chrono::milliseconds delay) {
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    return rt.block_on(run_callers(tasks, url_count, delay));
}

int burst() {
    for (int run = 1; run <= 2; ++run) {
        const RunFigures f = run_once(119, 50, 30ms);
        std::printf(
            "burst run %d: calls 5950, fetches %zu (want 50), correct %zu, burst %.3f ms, "
            "release to last outcome %.3f ms\n",
            run, f.fetches, f.correct, f.burst_ms, f.total_ms);
    }
    return 0;
}

int scale() {
    const std::size_t before = peak_rss();
    const std::size_t faults_before = minor_faults();
    const RunFigures f = run_once(10000, 100, 200ms);
    const std::size_t growth = peak_rss() - before;
    const std::size_t faults = minor_faults() - faults_before;
    std::printf(
        "scale: calls 1000000, fetches %zu (want 100), correct %zu, burst %.1f ms, "
        "release to last outcome %.1f ms, %.1f ns per call (whole run), "
        "%.1f bytes of peak memory per pending call, %zu page faults (%.1f bytes per fault)\n",
        f.fetches, f.correct, f.burst_ms, f.total_ms, f.total_ms * 1e6 / 1e6,
        static_cast<double>(growth) / 1e6, faults,
        static_cast<double>(growth) / static_cast<double>(faults));
    return 0;
}

// One fetch with a million joiners.
Detached creator(Map& map, std::string_view url, std::shared_ptr<runtime::Barrier> gate,
                 Latch& done) {
    GatedFactory factory{std::move(gate)};
    Outcome outcome = co_await map.get_or_fetch(url, std::move(factory));
    if (!outcome.is_ok()) std::printf("ERROR: a failed outcome\n");
    done.arrive();
}

// What the joiners share. Each holds a single pointer to it, so that its frame is the call it
// waits in plus the least a coroutine needs (the frame's size is the figure this run measures).
struct Joining {
    Map* map;
    std::string_view url;
    Latch* done;
};

Detached joiner(const Joining* joining) {
    ReadyFactory factory;
    const bool ok = (co_await joining->map->get_or_fetch(joining->url, std::move(factory))).is_ok();
    if (!ok) std::printf("ERROR: a failed outcome\n");
    joining->done->arrive();
}

runtime::Task<void> join_million(std::size_t joiners) {
    Map map;
    const std::string url = url_of(1);
    Latch done;
    done.reset(joiners + 1);
    auto gate = std::make_shared<runtime::Barrier>(2);
    creator(map, url, gate, done).frame.resume();
    const std::size_t before = peak_rss();
    const auto start = Clock::now();
    const Joining joining{&map, url, &done};
    for (std::size_t i = 0; i < joiners; ++i) joiner(&joining).frame.resume();
    const auto joined = Clock::now();
    const std::size_t growth = peak_rss() - before;
    (void)co_await gate->wait();
    co_await done.wait();
    const auto end = Clock::now();
    std::printf(
        "joiners: %zu pending on one fetch, %.1f ns per join, %.1f ns per joiner to the "
        "end, %.1f bytes of peak memory per pending joiner, %zu left in the map\n",
        joiners, ms_between(start, joined) * 1e6 / static_cast<double>(joiners),
        ms_between(start, end) * 1e6 / static_cast<double>(joiners),
        static_cast<double>(growth) / static_cast<double>(joiners), map.in_flight_count());
}

// Spawned tasks that each await one call joining one fetch: what a pending spawned task costs.
runtime::Task<bool> spawned_call(Map* map, std::string_view url) {
    ReadyFactory factory;
    const Outcome outcome = co_await map->get_or_fetch(url, std::move(factory));
    co_return outcome.is_ok();
}

runtime::Task<bool> spawned_creator(Map* map, std::string_view url,
                                    std::shared_ptr<runtime::Barrier> gate) {
    GatedFactory factory{std::move(gate)};
    const Outcome outcome = co_await map->get_or_fetch(url, std::move(factory));
    co_return outcome.is_ok();
}

// Suspends the caller until the next pass: every task queued before it has run to its first
// suspension by then.
struct NextPass {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) {
        runtime::detail::WakeTarget::capture(self).wake();
    }
    void await_resume() const noexcept {}
};

runtime::Task<void> spawn_pending(std::size_t tasks) {
    constexpr std::size_t batch = 1000;
    Map map;
    const std::string url = url_of(1);
    auto gate = std::make_shared<runtime::Barrier>(2);
    // The handles are the caller's, not the task's: their storage is touched before measuring.
    std::vector<std::optional<runtime::JoinHandle<bool>>> handles(tasks + 1);
    handles[0].emplace(runtime::spawn(spawned_creator(&map, url, gate)));
    co_await NextPass{};
    const std::size_t before = peak_rss();
    std::size_t asked = 0;  // by the tasks themselves: the queue's blocks come and go
    const auto start = Clock::now();
    // In batches, each run to its call before the next is queued: what a pending task holds,
    // without the run queue's slot that a task holds only until it first runs.
    for (std::size_t i = 1; i <= tasks; i += batch) {
        for (std::size_t j = i; j < i + batch && j <= tasks; ++j) {
            const std::size_t asked_before = allocated_here;
            runtime::Task<bool> task = spawned_call(&map, url);
            asked += allocated_here - asked_before;
            handles[j].emplace(runtime::spawn(std::move(task)));
        }
        co_await NextPass{};
    }
    const auto pending = Clock::now();
    const std::size_t growth = peak_rss() - before;
    (void)co_await gate->wait();
    std::size_t ok = 0;
    for (auto& handle : handles) ok += co_await std::move(*handle) ? 1 : 0;
    const auto end = Clock::now();
    std::printf(
        "spawned: %zu tasks pending on one call each, %.1f bytes allocated per pending task, "
        "%.1f bytes of peak memory per pending task, %.1f ns per task to spawn and reach the "
        "map, %.1f ns per task to the end, %zu correct\n",
        tasks, static_cast<double>(asked) / static_cast<double>(tasks),
        static_cast<double>(growth) / static_cast<double>(tasks),
        ms_between(start, pending) * 1e6 / static_cast<double>(tasks),
        ms_between(start, end) * 1e6 / static_cast<double>(tasks), ok);
}

int spawned() {
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(spawn_pending(1000000));
    return 0;
}

// One map shared by runtimes on several threads (each thread drives a runtime of its own).
namespace cores {

constexpr std::size_t urls_per_thread = 100;
constexpr std::size_t shards = 16;

// Starts `threads` threads, each building a runtime and driving `body(thread)` on it once all are
// ready; returns the seconds from the start signal until the last one ended.
template <class Body>
double run_on_threads(std::size_t threads, Body body) {
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            runtime::Runtime rt = runtime::Builder::new_current_thread().build();
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            rt.block_on(body(t));
        });
    }
    while (ready.load() != threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& thread : pool) thread.join();
    return ms_between(start, Clock::now()) / 1e3;
}

// Misses on URLs of this thread's own, one call after another; `maps` are shards picked by the
// URL's hash (one map: the product as it is).
runtime::Task<void> misses(std::vector<std::unique_ptr<Map>>* maps, std::size_t thread,
                           std::size_t calls, std::atomic<std::size_t>* correct) {
    std::vector<std::string> urls;
    std::vector<Map*> owners;
    for (std::size_t i = 0; i < urls_per_thread; ++i) {
        urls.push_back(url_of(thread * 1000 + i));
        owners.push_back((*maps)[std::hash<std::string>{}(urls.back()) % maps->size()].get());
    }
    std::size_t ok = 0;
    for (std::size_t c = 0; c < calls; ++c) {
        const std::size_t i = c % urls_per_thread;
        ReadyFactory factory;
        const Outcome outcome = co_await owners[i]->get_or_fetch(urls[i], std::move(factory));
        if (outcome.is_ok()) ++ok;
    }
    correct->fetch_add(ok);
}

// A waiter that is never woken: a join registers it and withdraws it again.
class Parked final : public runtime::detail::Continuation {
public:
    void resume() noexcept override { std::abort(); }
};

// Joins of one URL whose fetch stays in flight: each join looks the URL up, takes a handle,
// registers its waiter, then withdraws and lets go. Records how long each join took.
runtime::Task<void> joins(Map* map, std::string_view url, std::size_t calls,
                          std::vector<double>* join_ns) {
    Parked parked;
    join_ns->reserve(calls);
    for (std::size_t c = 0; c < calls; ++c) {
        const auto start = Clock::now();
        {
            ReadyFactory factory;
            auto call = map->get_or_fetch(url, std::move(factory));
            if (call.await_ready() || !call.await_suspend(parked)) std::abort();
        }
        join_ns->push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    co_return;
}

// Starts the fetch of `url` and keeps it in flight, waiting at `gate`, with nobody waiting on
// it, until `done` is released: the fetch's runtime has to go on running meanwhile, or the fetch
// would be lost when its `block_on` returned.
runtime::Task<void> hold_fetch(Map* map, std::string_view url,
                               std::shared_ptr<runtime::Barrier> gate, std::atomic<bool>* started,
                               runtime::Barrier* done) {
    Parked parked;
    {
        GatedFactory factory{std::move(gate)};
        auto call = map->get_or_fetch(url, std::move(factory));
        if (call.await_ready() || !call.await_suspend(parked)) std::abort();
        started->store(true);
        co_await done->wait();
    }  // the call withdraws its waiter here, before the fetch is lost
}

runtime::Task<void> arrive(runtime::Barrier* barrier) {
    co_await barrier->wait();
}

double percentile(std::vector<double>& values, double p) {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

}  // namespace cores

int many_cores() {
    constexpr std::size_t miss_calls = 300000;
    constexpr std::size_t join_calls = 300000;
    double one_thread_misses = 0;
    double one_thread_sharded = 0;
    double one_thread_join = 0;
    double one_thread_own = 0;
    for (const std::size_t threads : {1, 2, 4}) {
        std::atomic<std::size_t> correct{0};
        std::vector<std::unique_ptr<Map>> one;
        one.push_back(std::make_unique<Map>());
        const double one_s = cores::run_on_threads(
            threads, [&](std::size_t t) { return cores::misses(&one, t, miss_calls, &correct); });
        std::vector<std::unique_ptr<Map>> sharded;
        for (std::size_t i = 0; i < cores::shards; ++i) sharded.push_back(std::make_unique<Map>());
        const double sharded_s = cores::run_on_threads(threads, [&](std::size_t t) {
            return cores::misses(&sharded, t, miss_calls, &correct);
        });
        // The ceiling: each thread on a map of its own, nothing shared but the process.
        std::vector<std::vector<std::unique_ptr<Map>>> own(threads);
        for (auto& maps : own) maps.push_back(std::make_unique<Map>());
        const double own_s = cores::run_on_threads(threads, [&](std::size_t t) {
            return cores::misses(&own[t], t, miss_calls, &correct);
        });
        const double calls = static_cast<double>(threads * miss_calls);
        const double own_rate = calls / own_s;
        if (threads == 1) one_thread_own = own_rate;
        const double one_rate = calls / one_s;
        const double sharded_rate = calls / sharded_s;
        if (threads == 1) {
            one_thread_misses = one_rate;
            one_thread_sharded = sharded_rate;
        }
        std::printf(
            "cores %zu threads: misses on distinct URLs %.2f M calls/s (%.2fx one thread), "
            "%zu-way sharded table %.2f M calls/s (%.2fx one thread), a map per thread %.2f M "
            "calls/s (%.2fx one thread), %zu correct of %.0f\n",
            threads, one_rate / 1e6, one_rate / one_thread_misses, cores::shards,
            sharded_rate / 1e6, sharded_rate / one_thread_sharded, own_rate / 1e6,
            own_rate / one_thread_own, correct.load(), 3 * calls);

        Map map;
        const std::string url = url_of(7);
        std::atomic<bool> started{false};
        runtime::Barrier done(2);
        std::thread home([&] {
            runtime::Runtime rt = runtime::Builder::new_current_thread().build();
            rt.block_on(cores::hold_fetch(&map, url, std::make_shared<runtime::Barrier>(2),
                                          &started, &done));
        });
        while (!started.load()) std::this_thread::yield();
        std::vector<std::vector<double>> join_ns(threads);
        const double join_s = cores::run_on_threads(threads, [&](std::size_t t) {
            return cores::joins(&map, url, join_calls, &join_ns[t]);
        });
        {
            runtime::Runtime rt = runtime::Builder::new_current_thread().build();
            rt.block_on(cores::arrive(&done));
        }
        home.join();
        std::vector<double> all;
        for (auto& per_thread : join_ns)
            all.insert(all.end(), per_thread.begin(), per_thread.end());
        const double join_rate = static_cast<double>(threads * join_calls) / join_s;
        const double p50 = cores::percentile(all, 0.5);
        if (threads == 1) one_thread_join = p50;
        std::printf(
            "cores %zu threads: joins of one URL %.2f M joins/s, per join p50 %.0f ns, p99 %.0f "
            "ns, p99.9 %.0f ns, max %.0f ns (one thread's p50: %.0f ns)\n",
            threads, join_rate / 1e6, p50, cores::percentile(all, 0.99),
            cores::percentile(all, 0.999), *std::max_element(all.begin(), all.end()),
            one_thread_join);
    }
    return 0;
}

int joiners() {
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(join_million(1000000));
    return 0;
}

// The workload that bench/singleflight_peer/main.go gives Go's singleflight, the same way: one
// caller, 1,000,000 distinct URLs made beforehand, each call's fetch ending at once (insert,
// complete, remove), timed per round of the million; the median of the rounds.
constexpr std::size_t peer_urls = 1000000;
constexpr int peer_rounds = 11;

runtime::Task<void> peer_rounds_on(Map* map, const std::vector<std::string>* urls,
                                   std::vector<double>* ns_per_call, std::size_t* ok) {
    for (int round = 0; round < peer_rounds; ++round) {
        const auto start = Clock::now();
        for (const std::string& url : *urls) {
            ReadyFactory factory;
            const Outcome outcome = co_await map->get_or_fetch(url, std::move(factory));
            if (outcome.is_ok()) ++*ok;
        }
        ns_per_call->push_back(ms_between(start, Clock::now()) * 1e6 /
                               static_cast<double>(urls->size()));
    }
}

int peer() {
    std::vector<std::string> urls;
    urls.reserve(peer_urls);
    for (std::size_t i = 0; i < peer_urls; ++i) urls.push_back(url_of(i));
    Map map;
    std::vector<double> ns_per_call;
    std::size_t ok = 0;
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(peer_rounds_on(&map, &urls, &ns_per_call, &ok));
    std::sort(ns_per_call.begin(), ns_per_call.end());
    std::printf(
        "peer: misses on %zu distinct URLs, one caller, %.1f ns per call (median of %d rounds; "
        "min %.1f, max %.1f), %zu correct of %zu, %zu left in the map\n",
        peer_urls, ns_per_call[ns_per_call.size() / 2], peer_rounds, ns_per_call.front(),
        ns_per_call.back(), ok, peer_urls * peer_rounds, map.in_flight_count());
    return 0;
}

}  // namespace
}  // namespace inflight::bench

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "burst") return inflight::bench::burst();
    if (mode == "scale") return inflight::bench::scale();
    if (mode == "joiners") return inflight::bench::joiners();
    if (mode == "spawned") return inflight::bench::spawned();
    if (mode == "cores") return inflight::bench::many_cores();
    if (mode == "peer") return inflight::bench::peer();
    std::fprintf(stderr, "usage: map_harness burst|scale|joiners|spawned|cores|peer\n");
    return 2;
}
