#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace inflight::runner::detail {

// Whole milliseconds in `duration`, rounded down.
std::int64_t whole_milliseconds(std::chrono::nanoseconds duration);

// `duration` in seconds with `decimals` digits after the point, rounded to nearest: "0.05".
// Integer arithmetic, so the locale never turns the point into a comma.
std::string seconds_with_decimals(std::chrono::nanoseconds duration, int decimals);

}  // namespace inflight::runner::detail
