// The timers' arithmetic as functions, without timing anything.
#include "inflight/runtime/detail/clock_math.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace inflight::runtime::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Negative values give time points before the clock's epoch, which the rows near the lower end
// need.
constexpr Clock::time_point at(nanoseconds since_epoch) {
    return Clock::time_point(since_epoch);
}

TEST(ClockMath, ADeadlineSaturatesAtTheEndsOfTheClockInsteadOfWrappingAround) {
    struct Case {
        Clock::time_point now;
        nanoseconds duration;
        Clock::time_point expected;
    };
    // One second plus `nanoseconds::max()` lies beyond the last time point, so the result is
    // pinned there; minus one second plus `nanoseconds::min()` is pinned at the first. Signed
    // overflow is undefined, so the limit has to be checked before adding, not read off a wrapped
    // sum.
    const Case cases[] = {
        {at(1s), 20ms, at(1s + 20ms)},
        {at(1s), -20ms, at(1s - 20ms)},
        {at(1s), nanoseconds::max(), Clock::time_point::max()},
        {at(1s), nanoseconds::min(), at(1s + nanoseconds::min())},  // fits: now is positive
        {at(-1s), nanoseconds::min(), Clock::time_point::min()},
        {Clock::time_point::max(), 1ns, Clock::time_point::max()},
        {Clock::time_point::min(), -1ns, Clock::time_point::min()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_deadline(c.now, c.duration), c.expected)
            << c.now.time_since_epoch().count() << " + " << c.duration.count();
    }
}

TEST(ClockMath, AWaitForAPassedDeadlineIsZeroHoweverLongAgoItPassed) {
    struct Case {
        Clock::time_point deadline;
        Clock::time_point now;
        Clock::duration expected;
    };
    // The plain difference can overflow both ways. `min() - max()` would fall below the range, yet
    // the deadline has passed, so the wait is zero. `max()` seen from one second before the epoch
    // is one second too long and is capped at `Clock::duration::max()`, while seen from one second
    // after it the difference fits and stays exact.
    const Case cases[] = {
        {at(2s), at(1s), 1s},
        {at(1s), at(1s), Clock::duration::zero()},
        {at(1s), at(2s), Clock::duration::zero()},
        {Clock::time_point::min(), at(1s), Clock::duration::zero()},
        {Clock::time_point::min(), Clock::time_point::max(), Clock::duration::zero()},
        {Clock::time_point::max(), at(1s), Clock::time_point::max() - at(1s)},
        {Clock::time_point::max(), at(-1s), Clock::duration::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(time_until(c.deadline, c.now), c.expected)
            << c.deadline.time_since_epoch().count() << " from "
            << c.now.time_since_epoch().count();
    }
}

TEST(ClockMath, TheEpollTimeOutKeepsItsNanosecondsAndTheFallbackRoundsUpToMilliseconds) {
    struct Case {
        nanoseconds timeout;
        long seconds;
        long nanos;
        int milliseconds;
    };
    // Rounding up keeps a short wait from becoming 0 milliseconds, which makes epoll return at
    // once: 1ns gives 1, and 1500us gives 2. For 2s + 3ns the limit is 2 seconds and 3
    // nanoseconds, the fallback 2000 + 1 milliseconds. Negative waits become zero. The longest is
    // cut to one day, 86,400,000 milliseconds, which fits an int.
    const Case cases[] = {
        {0ns, 0, 0, 0},
        {1ns, 0, 1, 1},
        {1500us, 0, 1'500'000, 2},
        {999'999ns, 0, 999'999, 1},
        {1ms, 0, 1'000'000, 1},
        {2s + 3ns, 2, 3, 2001},
        {-5ms, 0, 0, 0},
        {nanoseconds::min(), 0, 0, 0},
        {nanoseconds::max(), 24 * 3600, 0, 24 * 3600 * 1000},
    };
    for (const Case& c : cases) {
        const timespec limit = epoll_limit(c.timeout);
        EXPECT_EQ(limit.tv_sec, c.seconds) << c.timeout.count();
        EXPECT_EQ(limit.tv_nsec, c.nanos) << c.timeout.count();
        EXPECT_EQ(epoll_milliseconds(c.timeout), c.milliseconds) << c.timeout.count();
    }
    // No timeout at all maps to -1, with which `epoll_wait` blocks until an event arrives.
    EXPECT_EQ(epoll_milliseconds(std::nullopt), -1);
}

}  // namespace
}  // namespace inflight::runtime::detail
