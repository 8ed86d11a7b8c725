/*
 * Drives sleeping coroutines on a current-thread runtime and checks wake order, minimum elapsed
 * time, the error raised without a timer driver, and the thread's timer slack around block_on. The
 * order test's children write ids into a vector owned by the test body. The root awaits their
 * handles, so the writes are finished before the vector is read.
 */
#include "inflight/runtime/sleep.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {
namespace {

using namespace std::chrono_literals;

Task<void> sleep_and_record(std::chrono::milliseconds d, std::vector<int>& order, int id) {
    co_await sleep(d);
    order.push_back(id);
}

Task<void> sleepers(std::vector<int>& order) {
    std::vector<JoinHandle<void>> handles;
    // Spawned out of deadline order; equal deadlines keep their arming order.
    handles.push_back(spawn(sleep_and_record(30ms, order, 3)));
    handles.push_back(spawn(sleep_and_record(10ms, order, 1)));
    handles.push_back(spawn(sleep_and_record(20ms, order, 2)));
    handles.push_back(spawn(sleep_and_record(30ms, order, 4)));
    for (auto& h : handles) co_await std::move(h);
}

TEST(Sleep, TimersFireInDeadlineOrder) {
    auto rt = Builder::new_current_thread().enable_time().build();
    std::vector<int> order;
    // Taken before any timer is armed, so the 30 ms sleeps must end at least 30 ms after it. No
    // upper bound is tested, since a busy machine may wake late.
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(sleepers(order));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);  // never early
}

Task<void> one_sleep() {
    co_await sleep(1ms);
}

TEST(Sleep, WithoutTheTimerDriverIsAClearError) {
    auto rt = Builder::new_current_thread().enable_io().build();
    try {
        rt.block_on(one_sleep());
        FAIL() << "expected an error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("enable_time()"), std::string::npos) << e.what();
    }
}

Task<int> slack_inside() {
    co_return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
}

TEST(Sleep, TheRuntimeNarrowsTheTimerSlackWhileItRunsAndGivesItBack) {
    const int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // Slack is in nanoseconds. If it already were 1000 or less, the check inside the runtime would
    // pass with nothing narrowed.
    ASSERT_GT(before, 1000) << "the test needs a thread with a wider slack than the runtime's";
    auto with_timers = Builder::new_current_thread().enable_time().build();
    EXPECT_LE(with_timers.block_on(slack_inside()), 1000);
    // with_timers is still alive here, so the old value must be back when block_on returns, not
    // when the runtime is destroyed.
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
    auto without_timers = Builder::new_current_thread().build();
    EXPECT_EQ(without_timers.block_on(slack_inside()), before);
}

}  // namespace
}  // namespace inflight::runtime
