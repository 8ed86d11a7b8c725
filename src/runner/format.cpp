/*
 * Turns nanosecond durations into report figures with integer arithmetic: whole milliseconds, cut
 * toward zero, or seconds as text, rounded to a chosen number of decimals.
 */
#include "inflight/runner/detail/format.hpp"

#include <cassert>

namespace inflight::runner::detail {

std::int64_t whole_milliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string seconds_with_decimals(std::chrono::nanoseconds duration, int decimals) {
    assert(decimals >= 0 && decimals <= 9 && "nanoseconds carry at most nine decimals");
    std::int64_t unit = 1'000'000'000;  // nanoseconds per step of the last decimal
    std::int64_t scale = 1;             // steps per second
    for (int i = 0; i < decimals; ++i) {
        unit /= 10;
        scale *= 10;
    }
    const std::int64_t nanoseconds = duration.count() < 0 ? 0 : duration.count();
    // Adding half a unit rounds to the nearest step: 1,005,000,000 ns with two decimals gives 101
    // steps, printed as "1.01".
    const std::int64_t steps = (nanoseconds + unit / 2) / unit;
    std::string text = std::to_string(steps / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(steps % scale);
        text += '.';
        // Restores the leading zeros that to_string drops: a remainder of 1 becomes "01" with two
        // decimals.
        text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

}  // namespace inflight::runner::detail
