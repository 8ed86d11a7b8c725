#pragma once

#include "ops/prometheus_page.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace inflight::proxy {

/// A latency histogram in seconds, updated with relaxed atomics from any thread: a reader sees
/// each bucket exact, not all of them from one instant.
class Histogram {
public:
    /// Upper bounds of the buckets, in seconds; a last one holds the rest.
    static constexpr std::array<double, 13> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};

    void observe(std::chrono::steady_clock::duration took) noexcept;

    /// `NAME_bucket`, `NAME_sum` and `NAME_count` with `labels` (empty or `key="value"`), after
    /// the family's HELP and TYPE lines that the caller wrote. The buckets are cumulative and
    /// the count is their total, so the page agrees with itself while requests go on.
    void append_to(PrometheusPage& page, std::string_view name, std::string_view labels) const;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sum_us_{0};
};

}  // namespace inflight::proxy
