/*
 * Puts tasks and sleeps under a limit, either a deadline or a stop token, and checks how each wait
 * ends. Work runs on a current-thread runtime, driven by the thread that calls block_on. Several
 * tests hand the limited wait to outcome_of, which turns its ending into a string that can be
 * compared. The counter passed to after_sleep shows afterwards whether the task's frame is gone.
 */
#include "inflight/combinators/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"
#include "support/alive.hpp"

namespace inflight::combinators {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// The counter is held by a local of the coroutine, so destroying the frame releases it even while
// the task is suspended in its sleep. A negative value makes the task throw, but only after the
// sleep.
Task<int> after_sleep(std::chrono::milliseconds delay, int value, std::shared_ptr<int> frames) {
    test_support::Alive alive(std::move(frames));
    co_await runtime::sleep(delay);
    if (value < 0) throw std::invalid_argument("negative");
    co_return value;
}

// How a limited wait on a task ended: its value, or the limit's name.
template <class Limited>
Task<std::string> outcome_of(Limited limited) {
    // Only the two ways of leaving early become strings. Other exceptions, such as the task's own
    // invalid_argument, pass through to block_on.
    try {
        co_return std::to_string(co_await limited);
    } catch (const runtime::TimedOut&) {
        co_return "timed out";
    } catch (const runtime::Cancelled&) {
        co_return "cancelled";
    }
}

TEST(Timeout, OnAPlainTaskYieldsItsValueOrLeavesAtTheDeadlineAndDestroysIt) {
    struct Case {
        std::chrono::milliseconds work;
        std::chrono::milliseconds limit;
        std::string expected;
    };
    const Case cases[] = {
        {0ms, 1h, "7"},           // finished in its first step: no wait at all
        {1ms, 1h, "7"},           // finished long before the deadline
        {1h, 1ms, "timed out"},   // the deadline first; the task is destroyed where it waits
        {1h, -1ms, "timed out"},  // a deadline already passed still lets the task start
    };
    for (const Case& c : cases) {
        auto frames = std::make_shared<int>(0);
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        auto limited = timeout(after_sleep(c.work, 7, frames), c.limit);
        // The move puts the limited wait into outcome_of's frame, so the local here no longer
        // keeps the task alive when the counter is read.
        EXPECT_EQ(rt.block_on(outcome_of(std::move(limited))), c.expected)
            << c.work.count() << "ms of work, " << c.limit.count() << "ms limit";
        EXPECT_EQ(*frames, 0) << "no frame outlives the wait";
    }
}

TEST(Timeout, RethrowsWhatTheTaskThrows) {
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto frames = std::make_shared<int>(0);
    auto limited = timeout(after_sleep(1ms, -1, frames), 1h);
    EXPECT_THROW(rt.block_on(outcome_of(std::move(limited))), std::invalid_argument);
}

TEST(Timeout, OnASleepEndsWithWhicheverComesFirst) {
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = []() -> Task<std::string> {
        std::string log;
        auto short_sleep = timeout(runtime::sleep(1ms), 1h);
        co_await short_sleep;
        log += "slept;";
        // The durations are swapped: the 1ms limit now beats the 1h sleep, so the log gains the
        // exception's text instead of a second "slept;".
        auto long_sleep = timeout(runtime::sleep(1h), 1ms);
        try {
            co_await long_sleep;
            log += "slept;";
        } catch (const runtime::TimedOut& error) {
            log += error.what();
        }
        co_return log;
    };
    EXPECT_EQ(rt.block_on(body()), "slept;wait timed out: the deadline passed before the outcome");
}

TEST(Timeout, ADeadlineWithoutTheTimerDriverIsRefused) {
    auto rt = runtime::Builder::new_current_thread().build();
    auto frames = std::make_shared<int>(0);
    // Built outside EXPECT_THROW, so the refusal must come from awaiting the wait, not from
    // creating it.
    auto limited = timeout(after_sleep(0ms, 1, frames), 1ms);
    EXPECT_THROW(rt.block_on(outcome_of(std::move(limited))), std::logic_error);
}

TEST(WithStop, AStopFromAnotherThreadEndsTheWaitOnTheWaitersOwnThread) {
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto frames = std::make_shared<int>(0);
    std::stop_source stop;
    std::thread::id resumed_on;
    // The coroutine reads its captures through this closure, which therefore has to outlive it; a
    // named local does.
    auto waiter = [&]() -> Task<std::string> {
        auto limited = with_stop(after_sleep(1h, 1, frames), stop.get_token());
        std::string result = co_await outcome_of(std::move(limited));
        resumed_on = std::this_thread::get_id();
        co_return result;
    };
    auto body = [&]() -> Task<std::string> {
        auto waiting = runtime::spawn(waiter());
        // Lets the waiter reach its wait first, so the stop arrives while it is suspended.
        co_await runtime::yield_now();
        std::thread requester([&] { stop.request_stop(); });
        std::string result = co_await std::move(waiting);
        // A std::thread destroyed while still joinable terminates the program.
        requester.join();
        co_return result;
    };
    EXPECT_EQ(rt.block_on(body()), "cancelled");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_EQ(*frames, 0);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
    co_await runtime::sleep(duration);
}

TEST(Timeout, ASleepTooLongForTheClockLeavesTheOtherTimersRunning) {
    auto rt = runtime::Builder::new_current_thread().enable_time().build();
    auto body = []() -> Task<std::string> {
        // With a 64-bit count this is about 292 years, so adding it to a nanosecond clock's
        // current reading would overflow.
        auto endless = runtime::spawn(sleep_for(std::chrono::nanoseconds::max()));
        co_await runtime::yield_now();  // its timer is queued
        auto limited = timeout(runtime::sleep(std::chrono::nanoseconds::max()), 20ms);
        try {
            co_await limited;
            co_return "slept";
        } catch (const runtime::TimedOut&) {
            co_return "timed out";
        }
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.block_on(body()), "timed out");
    // Only a lower bound, so a slow machine cannot fail it; it shows that the deadline did not
    // fire early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace inflight::combinators
