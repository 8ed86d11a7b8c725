// The map for plain threads under many threads over few URLs, with callers that leave at a
// deadline or a stop while fetches run: every caller ends once, with the bytes of its own URL
// from a fetch that was in flight during its call (or its own), and nothing is kept at the end.
// Short by default; INFLIGHT_STRESS_SECONDS runs it for that long instead of a fixed count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "inflight/threads/inflight_map.hpp"
#include "support/map_counts.hpp"

namespace inflight::threads {
namespace {

using namespace std::chrono_literals;

struct Error {
    std::string text;
};

std::size_t env_count(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

constexpr std::size_t url_count = 4;

struct Shared {
    InflightMap<Error> map;
    std::array<std::string, url_count> urls;
    std::array<std::atomic<std::size_t>, url_count> started{};
    std::atomic<std::size_t> outcomes{0}, errors{0}, left{0}, calls{0};
    std::mutex violations_mutex;
    std::vector<std::string> violations;

    void violation(std::string what) {
        std::lock_guard lock(violations_mutex);
        if (violations.size() < 10) violations.push_back(std::move(what));
    }
};

// Stop sources of calls in progress, which a stopper thread stops now and then.
struct Stops {
    std::mutex mutex;
    std::vector<std::stop_source> pending;  // guarded by mutex
};

void one_call(Shared& s, std::mt19937_64& rng, Stops& stops) {
    const std::size_t u = rng() % url_count;
    const auto work = std::chrono::microseconds(rng() % 800);
    const bool fails = rng() % 6 == 0;
    const std::size_t limit = rng() % 4;  // 0, 1: none; 2: a deadline; 3: a stop token
    const std::size_t before = s.started[u].load();
    auto fetch = [&s, u, work, fails]() -> FetchResult<Error> {
        const std::size_t number = ++s.started[u];
        std::this_thread::sleep_for(work);
        const std::string text = s.urls[u] + "#" + std::to_string(number);
        if (fails) return Error{text};
        return Bytes(text.begin(), text.end());
    };
    std::stop_source stop;
    if (limit == 3) {
        std::lock_guard lock(stops.mutex);
        stops.pending.push_back(stop);
    }
    ++s.calls;
    try {
        FetchOutcome<Error> outcome =
            limit == 2
                ? s.map.get_or_fetch(s.urls[u], fetch, std::chrono::microseconds(rng() % 600))
            : limit == 3 ? s.map.get_or_fetch(s.urls[u], fetch, 1h, stop.get_token())
                         : s.map.get_or_fetch(s.urls[u], fetch);
        const std::string text = outcome.is_ok()
                                     ? std::string(outcome.bytes().begin(), outcome.bytes().end())
                                     : outcome.error()->text;
        const std::size_t hash = text.find('#');
        const std::size_t number = std::strtoull(text.c_str() + hash + 1, nullptr, 10);
        if (text.substr(0, hash) != s.urls[u]) s.violation("a caller got another URL's bytes");
        // The one fetch in flight when the call looked the URL up, or a later one.
        if (number < std::max<std::size_t>(before, 1) || number > s.started[u].load()) {
            s.violation("a caller got fetch " + std::to_string(number) +
                        ", not one in flight during its call");
        }
        (outcome.is_ok() ? s.outcomes : s.errors).fetch_add(1);
    } catch (const runtime::TimedOut&) {
        s.left.fetch_add(1);
    } catch (const runtime::Cancelled&) {
        s.left.fetch_add(1);
    }
}

TEST(ThreadsStress, ManyThreadsOverFewUrlsEachEndOnceWithTheirOwnUrlsBytes) {
    const std::size_t seconds = env_count("INFLIGHT_STRESS_SECONDS", 0);
    const std::size_t threads = env_count("INFLIGHT_STRESS_THREADS", 16);
    const std::size_t per_thread = 150;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Shared s;
    for (std::size_t u = 0; u < url_count; ++u) s.urls[u] = "https://h/" + std::to_string(u);
    Stops stops;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        std::mt19937_64 rng(std::random_device{}());
        while (!done.load()) {
            {
                std::lock_guard lock(stops.mutex);
                if (!stops.pending.empty()) {
                    const std::size_t at = rng() % stops.pending.size();
                    stops.pending[at].request_stop();
                    stops.pending.erase(stops.pending.begin() + static_cast<std::ptrdiff_t>(at));
                }
            }
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937_64 rng(std::random_device{}() + t);
            for (std::size_t i = 0;
                 seconds ? std::chrono::steady_clock::now() < until : i < per_thread; ++i) {
                one_call(s, rng, stops);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    done = true;
    stopper.join();
    for (const std::string& v : s.violations) ADD_FAILURE() << v;
    EXPECT_EQ(s.calls.load(), s.outcomes + s.errors + s.left) << "every caller ends once";
    EXPECT_EQ(s.map.in_flight_count(), 0U) << "nothing is kept";
    const MapStats stats = s.map.stats();
    EXPECT_EQ(stats.left_early, s.left.load());
    EXPECT_LE(stats.calls, s.calls.load()) << "a caller stopped before its call never looks up";
    EXPECT_EQ(stats.fetches_started + stats.joins, stats.calls);
    std::size_t started = 0;
    for (const auto& count : s.started) started += count.load();
    EXPECT_EQ(stats.fetches_started, started);
}

// Many URLs over the table's shards from several threads at once: each thread's own URLs, and a
// few that every thread asks for, whose fetches wait a little so that calls join them. Every
// call gets its own URL's bytes, and the counts summed over the shards add up.
TEST(ThreadsStress, ManyUrlsFromManyThreadsEachGetTheirOwnAndTheCountsAddUp) {
    constexpr std::size_t threads = 4;
    constexpr std::size_t per_thread = 3000;
    InflightMap<Error> map;
    std::atomic<std::size_t> wrong{0}, fetches{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = 0; i < per_thread; ++i) {
                const bool common = i % 10 == 0;
                const std::string url = common ? "/common/" + std::to_string(i % 3)
                                               : "/t" + std::to_string(t) + "/" + std::to_string(i);
                const FetchOutcome<Error> outcome = map.get_or_fetch(url, [&] {
                    fetches.fetch_add(1);
                    if (common) std::this_thread::sleep_for(50us);
                    return FetchResult<Error>(Bytes(url.begin(), url.end()));
                });
                if (!outcome.is_ok() || outcome.bytes() != Bytes(url.begin(), url.end())) ++wrong;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0U);
    EXPECT_EQ(map.in_flight_count(), 0U);
    const MapStats stats = map.stats();
    test_support::expect_every_call_counted(stats, threads * per_thread, fetches.load());
    EXPECT_GE(stats.peak_entries, 1U);
    EXPECT_LE(stats.peak_entries, threads);
}

}  // namespace
}  // namespace inflight::threads
