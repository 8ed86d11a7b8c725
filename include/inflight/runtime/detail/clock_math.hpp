#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "inflight/runtime/detail/timer_heap.hpp"

namespace inflight::runtime::detail {

// Time arithmetic of the timers, saturating instead of overflowing: a deadline far in the past or
// a duration past the clock's range must neither wrap around nor freeze the other timers.

// `now + duration`, held within the clock's range: a duration too long for it gives the latest
// time point, one too far back the earliest.
constexpr Clock::time_point saturating_deadline(Clock::time_point now,
                                                std::chrono::nanoseconds duration) noexcept {
    const auto d = std::chrono::duration_cast<Clock::duration>(duration);
    if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) {
        return Clock::time_point::max();
    }
    if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) {
        return Clock::time_point::min();
    }
    return now + d;
}

// How long a wait for `deadline` may block from `now`: zero for a deadline that has passed
// (however long ago), at most the clock's largest duration.
constexpr Clock::duration time_until(Clock::time_point deadline, Clock::time_point now) noexcept {
    if (deadline <= now) return Clock::duration::zero();
    // Both are counts of one signed type: their difference overflows only when positive.
    if (now < Clock::time_point{} && deadline > now + Clock::duration::max()) {
        return Clock::duration::max();
    }
    return deadline - now;
}

// The longest single readiness wait; a longer time-out is waited for in several.
inline constexpr std::chrono::nanoseconds longest_epoll_wait = std::chrono::hours(24);

// The time-out of epoll_pwait2, keeping every nanosecond: a timer must fire at its deadline,
// not at the next whole millisecond. Negative time-outs are zero.
constexpr timespec epoll_limit(std::chrono::nanoseconds timeout) noexcept {
    const auto capped = std::clamp<std::chrono::nanoseconds>(timeout, {}, longest_epoll_wait);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(capped);
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_nsec = static_cast<long>((capped - seconds).count());
    return limit;
}

// The time-out of plain epoll_wait (kernels without epoll_pwait2): whole milliseconds, rounded
// up, so that a timer fires late rather than early; -1 (no time-out) for none.
constexpr int epoll_milliseconds(std::optional<std::chrono::nanoseconds> timeout) noexcept {
    if (!timeout) return -1;
    const auto capped = std::clamp<std::chrono::nanoseconds>(*timeout, {}, longest_epoll_wait);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(capped).count());
}

}  // namespace inflight::runtime::detail
