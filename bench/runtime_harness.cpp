// The runtime's figures that a benchmark loop cannot show: how late timers fire. Prints the
// lateness distribution of 10,000 sleeps (`runtime_harness timers`).
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace {

using namespace inflight::runtime;
using Clock = std::chrono::steady_clock;

// One chain of sleeps, one after another, each of a random length between 0.2 and 5 ms; records
// how long after its deadline each one resumed.
Task<void> sleeper(unsigned seed, std::size_t sleeps, std::vector<double>& lateness_us) {
    std::minstd_rand random(seed);
    std::uniform_int_distribution<long> micros(200, 5000);
    for (std::size_t i = 0; i < sleeps; ++i) {
        const std::chrono::microseconds length(micros(random));
        const auto deadline = Clock::now() + length;
        co_await sleep(length);
        lateness_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
    }
}

// 100 chains of 100 sleeps run side by side, so that deadlines fall at unrelated moments.
Task<void> sleepers(std::vector<double>& lateness_us, int& slack_ns) {
    slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    std::vector<JoinHandle<void>> handles;
    for (unsigned chain = 0; chain < 100; ++chain) {
        handles.push_back(spawn(sleeper(chain + 1, 100, lateness_us)));
    }
    for (auto& handle : handles) co_await std::move(handle);
}

double percentile(const std::vector<double>& sorted, double p) {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

int timers() {
    std::vector<double> lateness_us;
    lateness_us.reserve(10000);
    Runtime rt = Builder::new_current_thread().enable_time().build();
    int slack_ns = 0;
    rt.block_on(sleepers(lateness_us, slack_ns));
    std::sort(lateness_us.begin(), lateness_us.end());
    std::printf(
        "timers: %zu sleeps, lateness after the deadline p50 %.1f us, p90 %.1f us, p99 %.1f us, "
        "max %.1f us, min %.1f us (timer slack while it ran: %d ns)\n",
        lateness_us.size(), percentile(lateness_us, 0.5), percentile(lateness_us, 0.9),
        percentile(lateness_us, 0.99), lateness_us.back(), lateness_us.front(), slack_ns);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "timers") return timers();
    std::fprintf(stderr, "usage: runtime_harness timers\n");
    return 2;
}
