/*
 * Each duration is counted in a single bucket and added to a sum in whole microseconds, without a
 * lock; the running totals and decimal seconds that Prometheus expects are worked out only when a
 * page is written.
 */
#include "ops/histogram.hpp"

#include <string>

namespace inflight::proxy {

void Histogram::observe(std::chrono::steady_clock::duration took) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const double seconds = static_cast<double>(us) / 1e6;
    // Bounds are inclusive, as `le` requires: 3 ms passes 0.001 and 0.0025 and stops at index 2
    // (0.005), while 12 s passes them all and lands in the extra last bucket.
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, relaxed);
    sum_us_.fetch_add(static_cast<std::uint64_t>(us < 0 ? 0 : us), relaxed);
}

void Histogram::append_to(PrometheusPage& page, std::string_view name,
                          std::string_view labels) const {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::string base(name);
    const std::string more = labels.empty() ? std::string() : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        cumulative += buckets_[i].load(relaxed);
        const bool last = i == kBounds.size();
        page.sample(base + "_bucket", more + label("le", last ? "+Inf" : number_text(kBounds[i])),
                    cumulative);
    }
    const auto sum_us = sum_us_.load(relaxed);
    // Integer arithmetic keeps the sum exact: 1,050,000 us gives `1` and `50000`, padded to
    // `1.050000`; unpadded it would read as 1.5.
    std::string fraction = std::to_string(sum_us % 1'000'000);
    fraction.insert(0, 6 - fraction.size(), '0');  // six digits of microseconds
    page.sample(base + "_sum", labels, std::to_string(sum_us / 1'000'000) + "." + fraction);
    page.sample(base + "_count", labels, cumulative);
}

}  // namespace inflight::proxy
