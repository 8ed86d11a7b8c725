/*
 * Checks how durations are turned into text and into whole milliseconds: seconds are rounded to
 * the nearest value at the asked decimals, while milliseconds are cut off.
 */
#include "inflight/runner/detail/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace inflight::runner::detail {
namespace {

using std::chrono::nanoseconds;

struct Case {
    nanoseconds duration;
    int decimals;
    std::string expected;
};

TEST(Format, durations_print_as_seconds_rounded_to_the_asked_decimals) {
    // Half goes up: 4'999'999 ns is just under half a hundredth of a second and prints 0.00,
    // 5'000'000 ns is exactly half and prints 0.01. Zero decimals leave no point, and -5 ns shows
    // no minus sign.
    const std::vector<Case> cases{
        {nanoseconds{0}, 2, "0.00"},
        {nanoseconds{4'999'999}, 2, "0.00"},
        {nanoseconds{5'000'000}, 2, "0.01"},
        {nanoseconds{49'000'000}, 2, "0.05"},
        {nanoseconds{1'234'567'890}, 3, "1.235"},
        {nanoseconds{61'000'000'000}, 2, "61.00"},
        {nanoseconds{1'600'000'000}, 0, "2"},
        {nanoseconds{-5}, 2, "0.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seconds_with_decimals(c.duration, c.decimals), c.expected)
            << c.duration.count() << " ns, " << c.decimals << " decimals";
    }
}

TEST(Format, milliseconds_are_whole_and_rounded_down) {
    EXPECT_EQ(whole_milliseconds(nanoseconds{999'999}), 0);
    EXPECT_EQ(whole_milliseconds(nanoseconds{12'900'000}), 12);
}

}  // namespace
}  // namespace inflight::runner::detail
