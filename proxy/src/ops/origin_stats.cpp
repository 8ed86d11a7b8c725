/*
 * Keeps a failure count and a deadline per server and judges health by comparing the deadline with
 * the caller's clock, so no timer is needed to bring a server back. An answer clears both, and a
 * failure sets a new deadline. `Origins` puts the same question to its servers for readiness and
 * for the metrics page.
 */
#include "ops/origin_stats.hpp"

#include <algorithm>

namespace inflight::proxy {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

void OriginStats::answered(std::chrono::steady_clock::duration took) noexcept {
    latency_.observe(took);
    failures_in_a_row_.store(0, relaxed);
    down_until_.store(0, relaxed);
}

void OriginStats::failed(std::chrono::steady_clock::time_point now) noexcept {
    const unsigned n = failures_in_a_row_.fetch_add(1, relaxed) + 1;
    // The run of failures decides the wait: 1, 2, 4, 8, 16 s, then 32 s cut to 30. Capping the
    // shift at 5 keeps a long run from overflowing it.
    const auto backoff = std::min<std::chrono::milliseconds>(
        kFirstBackoff * (std::int64_t{1} << std::min(n - 1, 5u)), kMaxBackoff);
    down_until_.store((now + backoff).time_since_epoch().count(), relaxed);
}

bool OriginStats::healthy(std::chrono::steady_clock::time_point now) const noexcept {
    // Passing the deadline does not clear the failure count: a server that fails again after its
    // wait is out for longer, up to the cap, until an answer resets it.
    return now.time_since_epoch().count() >= down_until_.load(relaxed);
}

bool Origins::any_healthy(std::chrono::steady_clock::time_point now) const noexcept {
    return std::any_of(servers_.begin(), servers_.end(),
                       [now](const OriginStats& s) { return s.healthy(now); });
}

std::string Origins::metrics(std::chrono::steady_clock::time_point now) const {
    PrometheusPage page("inflight_proxy_");
    page.family("upstream_duration_seconds", "histogram",
                "Time from a request's hand-over to the upstream pool to the origin server's "
                "answer head, by server.");
    for (const auto& server : servers_)
        server.latency().append_to(page, "upstream_duration_seconds",
                                   label("upstream", server.address()));
    page.family("upstream_healthy", "gauge",
                "Whether an origin server counts as healthy (1) or is out for a back-off after "
                "a failed exchange (0).");
    // A second loop over the servers, because the lines of one family must stay together.
    for (const auto& server : servers_)
        page.sample("upstream_healthy", label("upstream", server.address()),
                    server.healthy(now) ? 1u : 0u);
    return page.take();
}

}  // namespace inflight::proxy
