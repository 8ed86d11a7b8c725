/*
 * Checks how the metrics page prints the sum of request durations, by observing one duration in a
 * fresh Stats and reading the sample back from the rendered text.
 */
#include "ops/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace inflight::proxy {
namespace {

// The value of the sample `name` (without the family prefix) on the page, or "(none)".
std::string sample(const std::string& page, const std::string& name) {
    // The newline before and the space after make the whole name match, not a comment line or a
    // longer name. A sample with labels is not found this way.
    const std::string line = "\ninflight_proxy_" + name + " ";
    const auto at = page.find(line);
    if (at == std::string::npos) return "(none)";
    const auto start = at + line.size();
    return page.substr(start, page.find('\n', start) - start);
}

TEST(Metrics, TheLatencySumIsSecondsWithSixDigitsOfMicroseconds) {
    struct Case {
        std::uint64_t sum_us;
        const char* printed;
    };
    // The fraction needs its leading zeros: 1'000'050 microseconds are 1 second and 50, printed as
    // 1.000050 and not 1.50.
    const Case cases[] = {
        {0, "0.000000"},
        {50, "0.000050"},
        {1'000'050, "1.000050"},
        {1'500'000, "1.500000"},
        {12'345'678, "12.345678"},
        {999'999, "0.999999"},
        {3'600'000'001, "3600.000001"},
    };
    for (const auto& c : cases) {
        Stats stats;
        stats.request_duration.observe(std::chrono::microseconds(c.sum_us));
        EXPECT_EQ(sample(prometheus_text(stats, {}, "0.1.0"), "request_duration_seconds_sum"),
                  c.printed)
            << c.sum_us;
    }
}

}  // namespace
}  // namespace inflight::proxy
