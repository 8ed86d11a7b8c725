/*
 * Renders the counters as one text page, family by family. Each family is announced with its name,
 * type and help before its samples, because the format wants a family's lines in one group. The
 * numbers come from atomics in `Stats`, from the body budget when there is one, and from the plain
 * counts the caller passes in `LogCounts`. The loads reset nothing, so counters keep growing from
 * one page to the next.
 */
#include "ops/metrics.hpp"

#include "answer/body_budget.hpp"
#include "ops/prometheus_page.hpp"

#include <string_view>

namespace inflight::proxy {
namespace {

// Each value is loaded by itself, with no ordering between them, so two families on a page can be
// slightly apart while requests run; code that compares them must allow for that.
constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

std::string prometheus_text(const Stats& stats, const LogCounts& logs, std::string_view version) {
    PrometheusPage page("inflight_proxy_");
    page.family("build_info", "gauge", "Always 1; its label names the version running.");
    page.sample("build_info", label("version", version), 1u);

    page.family("requests_total", "counter",
                "Client requests answered, by how they were answered.");
    // The cast needs the `Route` values to run from 0 to `kRouteCount` - 1 in the order of
    // `by_route`; a route outside that range would be missing from the page.
    for (std::size_t i = 0; i < kRouteCount; ++i)
        page.sample("requests_total", label("route", route_name(static_cast<Route>(i))),
                    stats.by_route[i].load(relaxed));

    page.family("responses_total", "counter", "Responses written to clients, by status class.");
    // Slot 0 is `1xx`, so a 404 belongs in slot 3, printed as `4xx`. A class with no response yet
    // still appears, as 0.
    for (std::size_t i = 0; i < stats.by_status_class.size(); ++i)
        page.sample("responses_total", label("class", std::to_string(i + 1) + "xx"),
                    stats.by_status_class[i].load(relaxed));

    page.family("upstream_requests_total", "counter", "Exchanges with the origin.");
    page.sample("upstream_requests_total", "", stats.upstream_requests.load(relaxed));

    page.family("joins_total", "counter", "Requests that joined a fetch already in flight.");
    page.sample("joins_total", "", stats.joins.load(relaxed));

    page.family("upstream_failures_total", "counter", "Failed exchanges with the origin, by kind.");
    // Names and counts are paired by index only: a kind inserted in the middle of `kFailureKinds`,
    // without the same shift where failures are counted, would put counts under the wrong label.
    for (std::size_t i = 0; i < Stats::kFailureKinds.size(); ++i)
        page.sample("upstream_failures_total", label("kind", Stats::kFailureKinds[i]),
                    stats.failures_by_kind[i].load(relaxed));

    page.family("unshared_answers_total", "counter",
                "Answers kept from the clients that joined their fetch, by reason.");
    for (std::size_t i = 0; i < Stats::kUnsharedReasons.size(); ++i)
        page.sample("unshared_answers_total", label("reason", Stats::kUnsharedReasons[i]),
                    stats.unshared[i].load(relaxed));

    page.family("open_connections", "gauge", "Client connections open now.");
    page.sample("open_connections", "", std::to_string(stats.open_connections.load(relaxed)));

    page.family("open_tunnels", "gauge",
                "Upgrades to a tunnel under way or spliced now (at most --max-tunnels).");
    page.sample("open_tunnels", "", std::to_string(stats.open_tunnels.load(relaxed)));

    page.family("refused_tunnels_total", "counter",
                "Upgrades answered 503 because --max-tunnels were open.");
    page.sample("refused_tunnels_total", "", stats.refused_tunnels.load(relaxed));

    page.family("thread_handoffs_total", "counter",
                "Steps of a request that resumed on a thread other than its connection's.");
    page.sample("thread_handoffs_total", "", stats.handoffs.load(relaxed));

    page.family("tls_handshakes_total", "counter",
                "TLS handshakes with clients, by outcome: done, failed (a hello refused or "
                "broken off) or timed_out (not done within --tls-handshake-timeout).");
    // Three separate counters become one family, told apart by `outcome`, so summing over the
    // label gives their total. A further outcome belongs here, under the same family call.
    page.sample("tls_handshakes_total", label("outcome", "done"),
                stats.tls_handshakes.load(relaxed));
    page.sample("tls_handshakes_total", label("outcome", "failed"),
                stats.tls_handshake_failures.load(relaxed));
    page.sample("tls_handshakes_total", label("outcome", "timed_out"),
                stats.tls_handshake_timeouts.load(relaxed));

    page.family("sent_bytes_total", "counter",
                "Bytes written to clients: status lines, headers and bodies.");
    page.sample("sent_bytes_total", "", stats.sent_bytes.load(relaxed));

    page.family("request_duration_seconds", "histogram",
                "Time from a request's head read to its answer written (tunnels aside).");
    // The family is announced under its base name; `append_to` adds the `_bucket`, `_sum` and
    // `_count` lines, which here carry no label beyond the buckets' `le`.
    stats.request_duration.append_to(page, "request_duration_seconds", "");

    // Without a body budget the families in this block are left out, not shown as 0, which tells a
    // missing budget from an idle one.
    if (stats.bodies) {
        const BodyBudget& bodies = *stats.bodies;
        page.family("body_bytes_held", "gauge",
                    "Bytes of answers' bodies in memory now, for every client together.");
        page.sample("body_bytes_held", "", bodies.held());
        page.family("body_memory_bytes", "gauge", "The most the bodies may hold together.");
        page.sample("body_memory_bytes", "", bodies.capacity());
        page.family("clients_cut_for_memory_total", "counter",
                    "Clients cut, furthest behind first, to keep bodies within their memory.");
        page.sample("clients_cut_for_memory_total", "", bodies.cuts());
        page.family("upstream_body_reads_total", "counter",
                    "Reads from upstream that put bytes into a body.");
        page.sample("upstream_body_reads_total", "", bodies.pieces());
    }

    page.family("log_dropped_lines_total", "counter",
                "Log lines dropped because the log's reader fell behind.");
    page.sample("log_dropped_lines_total", label("log", "access"), logs.access_log_dropped);
    page.sample("log_dropped_lines_total", label("log", "error"), logs.error_log_dropped);
    return page.take();
}

}  // namespace inflight::proxy
