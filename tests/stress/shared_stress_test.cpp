// One unstarted shared computation per round, with a waiter on each of several runtimes (one per
// thread) released onto it at the same instant: the first wait starts the computation inline, so
// every round races the start itself.
//
// Environment: INFLIGHT_STRESS_SECONDS=N runs rounds for N seconds instead of the fixed number;
// INFLIGHT_STRESS_THREADS=N sets the thread count (default: twice the cores, from 4 to 8: every
// thread spins at each start line, and on a machine of many cores, under the thread sanitizer,
// dozens of spinning threads took minutes for the fixed rounds). .ci/run runs it for 30 s besides
// the short run with the tests.
//
// Checked, for every round: the computation was entered once and resumed once after its one
// suspension, and every waiter got its outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inflight/combinators/shared.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using combinators::Shared;
using runtime::Task;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

struct Round {
    std::atomic<int> entered{0};
    std::atomic<int> resumed{0};
    std::atomic<int> outcomes{0};
    std::optional<Shared<int>> shared;  // set before the round's first line, read after it
};

Task<int> computation(Round& round) {
    round.entered.fetch_add(1);
    co_await runtime::sleep(1ns);  // one suspension, so one wake, on its home runtime
    round.resumed.fetch_add(1);
    co_return 42;
}

Task<int> wait_on(Shared<int> shared) {
    co_return co_await shared;
}

// Lets every thread go at once: line n is passed once all threads have reached it. Waiters spin
// a while before they yield, so that those on a core leave within nanoseconds of each other.
class StartLines {
public:
    explicit StartLines(std::size_t threads) : threads_(threads) {}
    void pass(std::size_t line) {
        arrived_.fetch_add(1);
        for (int spins = 0; arrived_.load(std::memory_order_acquire) < line * threads_; ++spins) {
            if (spins >= 20000) std::this_thread::yield();
        }
    }

private:
    const std::size_t threads_;
    std::atomic<std::size_t> arrived_{0};
};

TEST(SharedStress, WaitersReleasedAtOnceOnSeveralRuntimesStartTheComputationOnce) {
    const std::size_t seconds = env_number("INFLIGHT_STRESS_SECONDS", 0);
    const std::size_t threads = env_number(
        "INFLIGHT_STRESS_THREADS", std::clamp(2 * std::thread::hardware_concurrency(), 4U, 8U));
    const std::size_t fixed_rounds = 2000;
    std::printf("shared stress: %zu threads, %s\n", threads,
                seconds == 0 ? (std::to_string(fixed_rounds) + " rounds").c_str()
                             : (std::to_string(seconds) + " s").c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    std::vector<std::unique_ptr<Round>> rounds;  // appended by thread 0 only
    Round* current = nullptr;                    // written by thread 0 before a round's first line
    bool stop = false;                           // likewise
    StartLines lines(threads);

    auto work = [&](std::size_t thread) {
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        for (std::size_t n = 1;; ++n) {
            if (thread == 0) {
                if (current) current->shared.reset();  // everyone is done with the last round
                stop = seconds == 0 ? n > fixed_rounds : std::chrono::steady_clock::now() >= until;
                if (!stop) {
                    rounds.push_back(std::make_unique<Round>());
                    current = rounds.back().get();
                    current->shared.emplace(computation(*current));
                }
            }
            lines.pass(2 * n - 1);
            if (stop) return;
            Round& round = *current;
            Shared<int> handle = *round.shared;
            lines.pass(2 * n);
            if (rt.block_on(wait_on(std::move(handle))) == 42) round.outcomes.fetch_add(1);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work, t);
    for (std::thread& worker : workers) worker.join();

    std::printf("shared stress: %zu rounds\n", rounds.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < rounds.size() && bad < 10; ++i) {
        const Round& round = *rounds[i];
        if (round.entered.load() != 1 || round.resumed.load() != 1 ||
            round.outcomes.load() != static_cast<int>(threads)) {
            ++bad;
            ADD_FAILURE() << "round " << i << ": entered " << round.entered.load()
                          << " times, resumed " << round.resumed.load() << " times, "
                          << round.outcomes.load() << " of " << threads << " waiters got it";
        }
    }
}

}  // namespace
}  // namespace inflight
