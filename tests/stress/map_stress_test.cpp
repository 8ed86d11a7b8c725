// One InflightMap shared by runtimes on several threads, with faults: random delays, fetches that
// fail, callers destroyed mid-wait and runtimes shut down while their fetches are pending.
//
// Environment: INFLIGHT_STRESS_SECONDS=N runs rounds on every thread for N seconds instead of the
// short fixed number; INFLIGHT_STRESS_THREADS=N sets the thread count (default: twice the cores,
// at least 4); INFLIGHT_STRESS_SEED=N picks the random sequence (printed at the start).
//
// Checked, for every fetch and caller: a factory runs only once the URL's previous fetch has
// ended (or was lost with its runtime), so callers that overlap share one fetch; a caller whose
// factory ran gets that fetch's outcome; every outcome a caller gets is its own URL's, from a fetch
// that was created no earlier than the call began; callers are resumed on their own thread; every
// caller ends (with an outcome, with ComputationLost, or destroyed with its runtime); the map can
// be emptied afterwards; and every factory, fetch frame and caller is released.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inflight/combinators/shared.hpp"
#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "support/map_counts.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct StressError {
    std::string text;
};
using Map = InflightMap<StressError>;
using Outcome = FetchOutcome<StressError>;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// Marks a runtime as shutting down before it stops running, so that a fetch it drove counts as
// ended.
struct RuntimeRecord {
    std::atomic<bool> shutting_down{false};
};

// One fetch, as the harness follows it. Whichever caller waits first drives it, so the runtime
// that drives it (and can lose it) is known only once it starts.
struct FetchProgress {
    std::atomic<bool> completed{false};
    std::mutex mutex;
    std::shared_ptr<RuntimeRecord> driver;  // guarded by mutex; set when the fetch starts

    // Whether the fetch can no longer be in flight: it completed, or its runtime shut down.
    bool ended() {
        if (completed.load()) return true;
        std::lock_guard lock(mutex);
        return driver && driver->shutting_down.load();
    }
};

struct UrlState {
    std::string url;
    std::mutex mutex;
    std::vector<std::shared_ptr<FetchProgress>> fetches;  // guarded by mutex; fetch n at [n - 1]
    std::atomic<std::size_t> created{0};
};

// Counts objects that must all be released by the end.
class Live {
public:
    explicit Live(std::atomic<long>& count) noexcept : count_(&count) { count_->fetch_add(1); }
    Live(const Live& other) noexcept : count_(other.count_) { count_->fetch_add(1); }
    Live& operator=(const Live&) = delete;
    ~Live() { count_->fetch_sub(1); }

private:
    std::atomic<long>* count_;
};

struct Harness {
    std::shared_ptr<Map> map = std::make_shared<Map>();
    std::vector<std::unique_ptr<UrlState>> urls;
    std::atomic<long> live{0};
    std::atomic<std::size_t> calls{0}, outcomes{0}, failures{0}, lost{0}, destroyed{0};
    std::atomic<std::size_t> fetches{0}, failing_fetches{0}, early_shutdowns{0};
    std::mutex violations_mutex;
    std::vector<std::string> violations;  // guarded by violations_mutex

    void violation(std::string what) {
        std::lock_guard lock(violations_mutex);
        if (violations.size() < 20) violations.push_back(std::move(what));
    }
};

// The bytes (or error text) of fetch `n` of `url`.
std::string payload(const std::string& url, std::size_t n) {
    return url + "|" + std::to_string(n);
}

// Parses a payload back; n is 0 when it is not one.
std::pair<std::string, std::size_t> parse(const std::string& text) {
    const std::size_t bar = text.rfind('|');
    if (bar == std::string::npos) return {text, 0};
    return {text.substr(0, bar), std::strtoull(text.c_str() + bar + 1, nullptr, 10)};
}

thread_local std::shared_ptr<RuntimeRecord> current_runtime;

Task<FetchResult<StressError>> fetch_body(Harness& h, Live live, std::string text,
                                          std::chrono::microseconds delay, bool fails,
                                          std::shared_ptr<FetchProgress> progress) {
    (void)live;
    {
        std::lock_guard lock(progress->mutex);
        progress->driver = current_runtime;
    }
    if (delay > 0us) {
        runtime::Sleep pause = runtime::sleep(delay);
        co_await pause;
    }
    progress->completed.store(true);
    if (fails) {
        h.failing_fetches.fetch_add(1);
        co_return StressError{std::move(text)};
    }
    co_return Bytes(text.begin(), text.end());
}

class Factory {
public:
    Factory(Harness& h, UrlState& url, std::shared_ptr<std::size_t> created,
            std::chrono::microseconds delay, bool fails)
        : h_(&h),
          url_(&url),
          created_(std::move(created)),
          delay_(delay),
          fails_(fails),
          live_(h.live) {}

    // Invoked under the map's lock: no other fetch of this URL may be in flight now.
    Task<FetchResult<StressError>> operator()() && {
        auto progress = std::make_shared<FetchProgress>();
        std::size_t n = 0;
        {
            std::lock_guard lock(url_->mutex);
            if (!url_->fetches.empty() && !url_->fetches.back()->ended()) {
                h_->violation("a factory of " + url_->url + " ran while fetch " +
                              std::to_string(url_->fetches.size()) + " was in flight");
            }
            url_->fetches.push_back(progress);
            n = url_->fetches.size();
            url_->created.store(n);
        }
        *created_ = n;
        h_->fetches.fetch_add(1);
        return fetch_body(*h_, live_, payload(url_->url, n), delay_, fails_, progress);
    }

private:
    Harness* h_;
    UrlState* url_;
    std::shared_ptr<std::size_t> created_;
    std::chrono::microseconds delay_;
    bool fails_;
    Live live_;
};

// Counts a caller destroyed before it ended.
class CallerGuard {
public:
    explicit CallerGuard(Harness& h) : h_(h), live_(h.live) {}
    CallerGuard(const CallerGuard&) = delete;
    CallerGuard& operator=(const CallerGuard&) = delete;
    ~CallerGuard() {
        if (!ended) h_.destroyed.fetch_add(1);
    }
    bool ended = false;

private:
    Harness& h_;
    Live live_;
};

struct CallPlan {
    std::size_t url = 0;
    std::chrono::microseconds before{0};
    std::chrono::microseconds fetch_delay{0};
    bool fails = false;
};

Task<void> caller(Harness& h, CallPlan plan) {
    CallerGuard guard(h);
    h.calls.fetch_add(1);
    if (plan.before > 0us) {
        runtime::Sleep pause = runtime::sleep(plan.before);
        co_await pause;
    }
    UrlState& url = *h.urls[plan.url];
    const std::thread::id thread = std::this_thread::get_id();
    const std::size_t created_before = url.created.load();
    auto created = std::make_shared<std::size_t>(0);
    Factory factory(h, url, created, plan.fetch_delay, plan.fails);
    try {
        Outcome outcome = co_await h.map->get_or_fetch(url.url, std::move(factory));
        if (std::this_thread::get_id() != thread) h.violation("a caller resumed on another thread");
        const std::string text = outcome.is_ok()
                                     ? std::string(outcome.bytes().begin(), outcome.bytes().end())
                                     : outcome.error()->text;
        const auto [from, n] = parse(text);
        if (from != url.url) h.violation("a caller of " + url.url + " got the bytes of " + from);
        if (n < std::max<std::size_t>(created_before, 1) || n > url.created.load()) {
            h.violation("a caller of " + url.url + " got fetch " + std::to_string(n) +
                        ", not one in flight during its call");
        }
        // A creator gets its own fetch, or, when that was lost with its runtime and the runtime
        // ran again, the later fetch it took over.
        if (*created != 0 && n < *created) {
            h.violation("a creator got fetch " + std::to_string(n) + " instead of its own " +
                        std::to_string(*created));
        }
        (outcome.is_ok() ? h.outcomes : h.failures).fetch_add(1);
    } catch (const combinators::ComputationLost&) {
        h.lost.fetch_add(1);
    } catch (const std::exception& error) {
        h.violation(std::string("a caller threw: ") + error.what());
    }
    guard.ended = true;
}

struct RoundPlan {
    std::vector<CallPlan> calls;
    bool shut_down_early = false;
    std::chrono::microseconds run_for{0};
};

// Its end stops the runtime, which loses the fetches it drives that have not ended, so it marks
// the runtime as shutting down first.
Task<void> round(Harness& h, RoundPlan plan) {
    std::vector<runtime::JoinHandle<void>> handles;
    for (const CallPlan& call : plan.calls) handles.push_back(runtime::spawn(caller(h, call)));
    if (plan.shut_down_early) {
        // Whatever is still waiting goes with the runtime.
        runtime::Sleep pause = runtime::sleep(plan.run_for);
        co_await pause;
    } else {
        for (auto& handle : handles) co_await std::move(handle);
    }
    current_runtime->shutting_down.store(true);
}

RoundPlan plan_round(std::mt19937_64& rng, std::size_t url_count) {
    auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    RoundPlan plan;
    plan.shut_down_early = below(4) == 0;
    plan.run_for = std::chrono::microseconds(below(1500));
    const std::size_t calls = 8 + below(24);
    for (std::size_t i = 0; i < calls; ++i) {
        plan.calls.push_back(CallPlan{below(url_count), std::chrono::microseconds(below(3) * 300),
                                      std::chrono::microseconds(below(4) * 500), below(5) == 0});
    }
    return plan;
}

void run_thread(Harness& h, std::uint64_t seed, std::size_t rounds,
                std::chrono::steady_clock::time_point until) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; rounds == 0 ? std::chrono::steady_clock::now() < until : i < rounds;
         ++i) {
        RoundPlan plan = plan_round(rng, h.urls.size());
        if (plan.shut_down_early) h.early_shutdowns.fetch_add(1);
        current_runtime = std::make_shared<RuntimeRecord>();
        {
            auto rt = runtime::Builder::new_current_thread().enable_time().build();
            rt.block_on(round(h, std::move(plan)));
        }
        current_runtime.reset();
    }
}

TEST(MapStress, CallersOnManyThreadsShareFetchesGetTheirOwnBytesAndAllEnd) {
    const std::size_t seconds = env_number("INFLIGHT_STRESS_SECONDS", 0);
    const std::size_t threads = env_number("INFLIGHT_STRESS_THREADS",
                                           std::max(4U, 2 * std::thread::hardware_concurrency()));
    const std::uint64_t seed = env_number("INFLIGHT_STRESS_SEED", std::random_device{}());
    const std::size_t rounds = seconds == 0 ? 100 : 0;
    std::printf("map stress: %zu threads, %s, seed %llu\n", threads,
                seconds == 0 ? "100 rounds each" : (std::to_string(seconds) + " s").c_str(),
                static_cast<unsigned long long>(seed));

    Harness h;
    for (const char* url : {"https://example.com/a", "https://example.com/b",
                            "https://example.com/a?x", "https://example.com/A"}) {
        h.urls.push_back(std::make_unique<UrlState>());
        h.urls.back()->url = url;
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::mutex done_mutex;
    std::condition_variable done_changed;
    std::size_t done = 0;
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            run_thread(h, seed * 1000003 + t, rounds, until);
            std::lock_guard lock(done_mutex);
            ++done;
            done_changed.notify_all();
        });
    }
    {
        // A hang is a failure, reported instead of waited out; the bound is far beyond any run.
        std::unique_lock lock(done_mutex);
        if (!done_changed.wait_for(lock, std::chrono::seconds(seconds) + 10min,
                                   [&] { return done == threads; })) {
            std::fprintf(stderr, "map stress: %zu of %zu threads still waiting; %zu calls made\n",
                         threads - done, threads, h.calls.load());
            std::abort();
        }
    }
    for (std::thread& worker : workers) worker.join();

    std::printf(
        "map stress: %zu calls, %zu fetches (%zu failing), %zu outcomes, %zu failure outcomes, "
        "%zu ComputationLost, %zu callers destroyed mid-wait, %zu runtimes shut down early\n",
        h.calls.load(), h.fetches.load(), h.failing_fetches.load(), h.outcomes.load(),
        h.failures.load(), h.lost.load(), h.destroyed.load(), h.early_shutdowns.load());
    {
        std::lock_guard lock(h.violations_mutex);
        for (const std::string& v : h.violations) ADD_FAILURE() << v;
    }
    EXPECT_EQ(h.calls.load(),
              h.outcomes.load() + h.failures.load() + h.lost.load() + h.destroyed.load())
        << "every caller ends with an outcome, with ComputationLost, or destroyed";
    // Every runtime is gone, so every entry has ended or was lost: the map can be emptied.
    for (const auto& url : h.urls) EXPECT_NO_THROW(h.map->cleanup_resolved(url->url));
    EXPECT_EQ(h.map->in_flight_count(), 0U);
    h.map.reset();
    EXPECT_EQ(h.live.load(), 0) << "factories, fetch frames or callers left alive";
}

// Many URLs over the table's shards from runtimes on several threads: each thread's own URLs,
// whose fetches end within their calls, and a few that every thread asks for, whose fetches
// suspend so that calls from other threads join them. Every call gets its own URL's bytes, and
// the counts summed over the shards add up.
Task<FetchResult<StressError>> url_bytes(const std::string* url, bool suspends,
                                         std::atomic<std::size_t>* fetches) {
    fetches->fetch_add(1);
    if (suspends) co_await runtime::sleep(100us);
    co_return Bytes(url->begin(), url->end());
}

struct UrlBytes {
    UrlBytes(const std::string* u, bool s, std::atomic<std::size_t>* f)
        : url(u), suspends(s), fetches(f) {}
    const std::string* url;
    bool suspends;
    std::atomic<std::size_t>* fetches;
    Task<FetchResult<StressError>> operator()() && { return url_bytes(url, suspends, fetches); }
};

Task<std::size_t> call_many(Map& map, std::size_t thread, std::size_t calls,
                            std::atomic<std::size_t>* fetches) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        const bool common = i % 10 == 0;
        const std::string url = common ? "/common/" + std::to_string(i % 3)
                                       : "/t" + std::to_string(thread) + "/" + std::to_string(i);
        UrlBytes factory(&url, common, fetches);
        const Outcome outcome = co_await map.get_or_fetch(url, std::move(factory));
        if (!outcome.is_ok() || outcome.bytes() != Bytes(url.begin(), url.end())) ++wrong;
    }
    co_return wrong;
}

TEST(MapStress, ManyUrlsFromRuntimesOnManyThreadsEachGetTheirOwnAndTheCountsAddUp) {
    constexpr std::size_t threads = 4;
    constexpr std::size_t per_thread = 3000;
    Map map;
    std::atomic<std::size_t> wrong{0}, fetches{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto rt = runtime::Builder::new_current_thread().enable_time().build();
            wrong += rt.block_on(call_many(map, t, per_thread, &fetches));
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0U);
    EXPECT_EQ(map.in_flight_count(), 0U);
    const MapStats stats = map.stats();
    test_support::expect_every_call_counted(stats, threads * per_thread, fetches.load());
    EXPECT_LE(stats.peak_entries, 3U) << "only the common URLs' fetches suspend";
}

}  // namespace
}  // namespace inflight
