/*
 * Scenarios that check how a map merges overlapping fetches of one URL, and that it keeps no
 * result once a fetch has ended. Each public function passes the coroutine of the same name in
 * `body` to run_scenario, which drives it on a fresh single-threaded runtime. The coroutine issues
 * its calls with factories that share one counter, waits for them all, and only then compares the
 * counter with the number of fetches expected. Where callers must overlap, the factory's delay
 * holds the fetch open while the others arrive. A failed check throws and ends the scenario.
 */
#include "inflight/tests/scenarios.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/tests/checks.hpp"
#include "inflight/tests/counting_factory.hpp"
#include "inflight/tests/frame.hpp"
#include "inflight/tests/test_error.hpp"

namespace inflight::tests {
namespace {

using namespace std::chrono_literals;
using runtime::JoinHandle;
using runtime::spawn;
using runtime::Task;
using Map = InflightMap<TestError>;
using Outcome = FetchOutcome<TestError>;

// A caller task: one call of get_or_fetch with a counting factory of its own.
Task<Outcome> call(std::string url, Bytes bytes, std::shared_ptr<Map> map, FetchCounter counter,
                   std::chrono::nanoseconds delay) {
    // The parameters are taken by value so that the coroutine frame owns them: a spawned caller
    // can outlive the loop iteration that made its arguments, and a reference would dangle.
    CountingFactory factory(std::move(counter), std::move(bytes), delay);
    // The frame keeps `url` and its share of the map alive until the call returns. The factory
    // must be moved, since its call operator works only on an rvalue.
    co_return co_await map->get_or_fetch(url, std::move(factory));
}

// A caller task that also hands back the bytes it expects.
Task<std::pair<Outcome, Bytes>> call_expecting(std::string url, Bytes bytes,
                                               std::shared_ptr<Map> map, FetchCounter counter,
                                               std::chrono::nanoseconds delay) {
    // Copied before `bytes` is moved into the call below, which would leave nothing to compare
    // with.
    Bytes expected = bytes;
    Outcome outcome =
        co_await call(std::move(url), std::move(bytes), std::move(map), std::move(counter), delay);
    co_return std::pair<Outcome, Bytes>(std::move(outcome), std::move(expected));
}

// Waits for each caller in spawn order and checks its outcome against its expected bytes.
Task<void> check_callers(std::vector<JoinHandle<std::pair<Outcome, Bytes>>>& handles) {
    // Waiting in order does not run the callers one by one: they were all spawned before this
    // loop, so they overlap whichever is joined first.
    for (auto& handle : handles) {
        auto [result, expected] = co_await joined(std::move(handle));
        // Success is checked before the bytes are read, so a failed fetch is reported as such and
        // not as a mismatch of bytes.
        INFLIGHT_CHECK(result.is_ok());
        check_eq(result.bytes(), expected);
    }
}

// Calls for one URL one after another, each after the previous one returned.
Task<void> sequential_calls(std::string_view path, std::size_t calls, std::string_view message) {
    // A plain local is enough here: each call is awaited in place, so no spawned task can outlive
    // the map.
    Map map;
    FetchCounter counter = new_fetch_counter();
    const std::string url = scenario_url(path);
    for (std::size_t i = 0; i < calls; ++i) {
        // The counter is copied, not moved, because it is read after the loop. Without a delay the
        // factory completes as soon as it has counted itself.
        CountingFactory factory(counter, Bytes{1});
        (void)co_await map.get_or_fetch(url, std::move(factory));
    }
    // With 3 calls the counter must read 3; a map that answered later calls from a kept result
    // would leave it at 1.
    check_eq(counter->load(), calls, message);
}

// One per-URL call of a drain task.
Task<Outcome> drain_call(std::string url, std::shared_ptr<Map> map, FetchCounter counter,
                         std::size_t j) {
    // The payload is the URL's index as one byte, so the narrowing is exact only while `j` stays
    // below 256; the scenario below uses 0 to 49.
    CountingFactory factory(std::move(counter), Bytes{static_cast<std::uint8_t>(j)}, 30ms);
    co_return co_await map->get_or_fetch(url, std::move(factory));
}

// A drain task: waits at the barrier, then requests every URL at once.
Task<std::size_t> drain_task(std::shared_ptr<Map> map, FetchCounter counter,
                             std::shared_ptr<runtime::Barrier> barrier, std::size_t url_count,
                             std::size_t i) {
    (void)co_await barrier->wait();
    // Creating a task does not start it. The calls are gathered first and driven together by
    // join_all; awaiting each inside the loop would make this task request its URLs one after
    // another.
    std::vector<Task<Outcome>> calls;
    calls.reserve(url_count);
    for (std::size_t j = 0; j < url_count; ++j) {
        calls.push_back(drain_call(scenario_url("/url-" + std::to_string(j)), map, counter, j));
    }
    (void)co_await combinators::join_all(std::move(calls));
    co_return i;
}

}  // namespace

namespace body {

Task<void> single_caller_runs_factory_once() {
    Map map;
    FetchCounter counter = new_fetch_counter();
    const std::string url = scenario_url("/a");
    CountingFactory factory(counter, Bytes{1, 2, 3});
    Outcome result = co_await map.get_or_fetch(url, std::move(factory));
    INFLIGHT_CHECK(result.is_ok());
    check_eq(result.bytes(), Bytes{1, 2, 3});
    check_eq(counter->load(), std::size_t{1});
    // Read right after the call returned, so the entry has to be gone by the time the caller
    // resumes, not at some later moment.
    check_eq(map.in_flight_count(), std::size_t{0}, "entry should be cleaned up");
}

Task<void> ten_concurrent_callers_share_one_fetch() {
    // Shared ownership, because each spawned caller holds the map for as long as it runs.
    auto map = std::make_shared<Map>();
    FetchCounter counter = new_fetch_counter();
    const Bytes expected{0xAB, 0xCD, 0xEF};
    std::vector<JoinHandle<Outcome>> handles;
    for (int i = 0; i < 10; ++i) {
        // The 50 ms delay makes the overlap: without it the first fetch could finish before the
        // next caller asks, and a second fetch would rightly start.
        handles.push_back(spawn(call(scenario_url("/same"), expected, map, counter, 50ms)));
    }
    for (auto& handle : handles) {
        Outcome result = co_await joined(std::move(handle));
        INFLIGHT_CHECK(result.is_ok());
        check_eq(result.bytes(), expected);
    }
    // Ten factories were handed over, but a factory that is not invoked leaves the counter alone,
    // so 1 means that nine callers were served by another caller's fetch.
    check_eq(counter->load(), std::size_t{1},
             "underlying fetch should have run exactly once for 10 concurrent waiters");
    check_eq(map->in_flight_count(), std::size_t{0}, "map should be empty after all done");
}

Task<void> overlapping_urls_dedup_independently() {
    auto map = std::make_shared<Map>();
    FetchCounter counter = new_fetch_counter();
    // Callers per URL are 3 + 2 + 3 + 2 = 10, over 4 URLs. The bytes differ between URLs, so a
    // result delivered under the wrong URL fails in check_callers even if the fetch count is
    // right.
    std::vector<std::pair<std::string, Bytes>> requests = {
        {"/A", {0xAA}}, {"/A", {0xAA}}, {"/A", {0xAA}}, {"/B", {0xBB}}, {"/B", {0xBB}},
        {"/C", {0xCC}}, {"/C", {0xCC}}, {"/C", {0xCC}}, {"/D", {0xDD}}, {"/D", {0xDD}},
    };
    std::vector<JoinHandle<std::pair<Outcome, Bytes>>> handles;
    for (auto& [path, bytes] : requests) {
        handles.push_back(
            spawn(call_expecting(scenario_url(path), std::move(bytes), map, counter, 50ms)));
    }
    co_await check_callers(handles);
    check_eq(counter->load(), std::size_t{4},
             "should have exactly 4 underlying fetches for 4 unique URLs across 10 callers");
}

Task<void> error_does_not_latch() {
    Map map;
    FetchCounter counter = new_fetch_counter();
    const std::string url = scenario_url("/fail");
    // The payload is an error instead of bytes; the fetch still counts, as the counter rises
    // before the payload is delivered.
    CountingFactory failing(counter, TestError{"boom"});
    Outcome result1 = co_await map.get_or_fetch(url, std::move(failing));
    INFLIGHT_CHECK(result1.is_err());
    check_eq(counter->load(), std::size_t{1});
    check_eq(map.in_flight_count(), std::size_t{0}, "entry cleaned after error");
    // Same URL, new factory. Had the map kept the error, this call would fail and the counter
    // would stay at 1 instead of reaching 2.
    CountingFactory succeeding(counter, Bytes{1, 2, 3});
    Outcome result2 = co_await map.get_or_fetch(url, std::move(succeeding));
    INFLIGHT_CHECK(result2.is_ok());
    check_eq(counter->load(), std::size_t{2});
}

Task<void> sequential_calls_each_run_factory() {
    co_await sequential_calls("/seq", 3, "sequential calls should each re-run the factory");
}

Task<void> many_callers_at_high_concurrency() {
    auto map = std::make_shared<Map>();
    FetchCounter counter = new_fetch_counter();
    const std::size_t distinct_urls = 10;
    std::vector<JoinHandle<std::pair<Outcome, Bytes>>> handles;
    for (std::size_t i = 0; i < 200; ++i) {
        // Spreads 200 callers over 10 URLs, 20 each, interleaved: callers 0, 10, 20 and so on
        // share /shared-0.
        const std::size_t n = i % distinct_urls;
        handles.push_back(
            spawn(call_expecting(scenario_url("/shared-" + std::to_string(n)),
                                 Bytes{static_cast<std::uint8_t>(n)}, map, counter, 30ms)));
    }
    co_await check_callers(handles);
    check_eq(counter->load(), distinct_urls,
             "200 callers across 10 unique URLs → exactly 10 underlying fetches");
}

Task<void> drain_speedup_proxy_measurement() {
    auto map = std::make_shared<Map>();
    FetchCounter counter = new_fetch_counter();
    const std::size_t url_count = 50;
    const std::size_t spawn_count = 119;
    // The barrier must be sized to the number of tasks that wait at it. With fewer tasks than this
    // nobody would be released and the joins below would never finish.
    auto barrier = std::make_shared<runtime::Barrier>(spawn_count);
    std::vector<JoinHandle<std::size_t>> handles;
    for (std::size_t i = 0; i < spawn_count; ++i) {
        handles.push_back(spawn(drain_task(map, counter, barrier, url_count, i)));
    }
    for (auto& handle : handles) (void)co_await joined(std::move(handle));
    const std::size_t fetches = counter->load();
    // The tasks make 119 × 50 = 5950 calls, and only the first for each URL may fetch. The message
    // is a temporary string passed as a view, which holds because the check finishes within this
    // statement.
    check_eq(fetches, url_count,
             "F.35 dedup: 119 spawns × 50 URLs → expected " + std::to_string(url_count) +
                 " fetches, got " + std::to_string(fetches));
}

Task<void> dedup_without_overlap_window_runs_each_factory() {
    // The path and the message travel as views into string literals, so they stay valid while the
    // helper is suspended.
    co_await sequential_calls("/no-overlap", 5,
                              "non-overlapping sequential calls should each re-run the factory");
}

}  // namespace body

// The entries, one line each: the scenario table points at these names.
// clang-format off
void single_caller_runs_factory_once() { run_scenario(body::single_caller_runs_factory_once); }
// The `body::` prefix is needed: without it the name would mean this wrapper, which returns void
// and does not fit ScenarioBody.
void ten_concurrent_callers_share_one_fetch() { run_scenario(body::ten_concurrent_callers_share_one_fetch); }
void overlapping_urls_dedup_independently() { run_scenario(body::overlapping_urls_dedup_independently); }
void error_does_not_latch() { run_scenario(body::error_does_not_latch); }
void sequential_calls_each_run_factory() { run_scenario(body::sequential_calls_each_run_factory); }
void many_callers_at_high_concurrency() { run_scenario(body::many_callers_at_high_concurrency); }
void drain_speedup_proxy_measurement() { run_scenario(body::drain_speedup_proxy_measurement); }
void dedup_without_overlap_window_runs_each_factory() { run_scenario(body::dedup_without_overlap_window_runs_each_factory); }
// clang-format on

}  // namespace inflight::tests
