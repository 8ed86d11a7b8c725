// The large runs of the in-flight map, with their figures printed: the drain burst, a million
// calls over a hundred URLs, and one fetch with a million joiners. Run one mode per process
// (`map_harness burst|scale|joiners`), so that peak memory belongs to that run alone.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_support.hpp"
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

// Wraps a call's awaiter and counts its arrival at the map.
template <class Awaiter>
class Reaching {
public:
    Reaching(Awaiter awaiter, Arrivals& arrivals)
        : inner_(std::move(awaiter)), arrivals_(&arrivals) {}
    Reaching(Reaching&&) noexcept = default;

    bool await_ready() {
        if (inner_.await_ready()) {
            arrivals_->arrive();
            return true;
        }
        return false;
    }
    bool await_suspend(runtime::detail::Resumable waiter) {
        const bool suspended = inner_.await_suspend(waiter);
        arrivals_->arrive();
        return suspended;
    }
    decltype(auto) await_resume() { return inner_.await_resume(); }

private:
    Awaiter inner_;
    Arrivals* arrivals_;
};

template <class Awaiter>
Reaching<Awaiter> reaching(Awaiter awaiter, Arrivals& arrivals) {
    return Reaching<Awaiter>(std::move(awaiter), arrivals);
}

// A fetch that counts itself, sleeps, and yields one byte.
runtime::Task<FetchResult<BenchError>> sleeping_fetch(std::atomic<std::size_t>* fetches,
                                                      std::chrono::milliseconds delay,
                                                      std::uint8_t byte) {
    fetches->fetch_add(1, std::memory_order_relaxed);
    co_await runtime::sleep(delay);
    co_return Bytes{byte};
}

struct SleepingFactory {
    std::atomic<std::size_t>* fetches;
    std::chrono::milliseconds delay;
    std::uint8_t byte;
    runtime::Task<FetchResult<BenchError>> operator()() && {
        return sleeping_fetch(fetches, delay, byte);
    }
};

// One caller task: waits at the barrier, then calls every URL at once and joins the calls.
runtime::Task<std::size_t> caller_task(std::shared_ptr<Map> map, std::atomic<std::size_t>* fetches,
                                       std::shared_ptr<runtime::Barrier> barrier,
                                       std::size_t url_count, std::chrono::milliseconds delay,
                                       Arrivals* arrivals) {
    const runtime::BarrierWaitResult wait = co_await barrier->wait();
    if (wait.is_leader) arrivals->released = Clock::now();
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
        SleepingFactory factory{fetches, delay, static_cast<std::uint8_t>(j)};
        calls.push_back(reaching(map->get_or_fetch(url, std::move(factory)), *arrivals));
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
    std::vector<runtime::JoinHandle<std::size_t>> handles;
    handles.reserve(tasks);
    for (std::size_t i = 0; i < tasks; ++i) {
        handles.push_back(
            runtime::spawn(caller_task(map, &fetches, barrier, url_count, delay, &arrivals)));
    }
    RunFigures figures;
    for (auto& handle : handles) figures.correct += co_await std::move(handle);
    const auto end = Clock::now();
    figures.fetches = fetches.load();
    figures.burst_ms = ms_between(arrivals.released, arrivals.all_reached);
    figures.total_ms = ms_between(arrivals.released, end);
    if (map->in_flight_count() != 0) std::printf("ERROR: entries left in the map\n");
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
    const RunFigures f = run_once(10000, 100, 200ms);
    const std::size_t growth = peak_rss() - before;
    std::printf(
        "scale: calls 1000000, fetches %zu (want 100), correct %zu, burst %.1f ms, "
        "release to last outcome %.1f ms, %.1f ns per call (whole run), "
        "%.1f bytes of peak memory per pending call\n",
        f.fetches, f.correct, f.burst_ms, f.total_ms, f.total_ms * 1e6 / 1e6,
        static_cast<double>(growth) / 1e6);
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

int joiners() {
    runtime::Runtime rt = runtime::Builder::new_current_thread().enable_all().build();
    rt.block_on(join_million(1000000));
    return 0;
}

}  // namespace
}  // namespace inflight::bench

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "burst") return inflight::bench::burst();
    if (mode == "scale") return inflight::bench::scale();
    if (mode == "joiners") return inflight::bench::joiners();
    std::fprintf(stderr, "usage: map_harness burst|scale|joiners\n");
    return 2;
}
