/*
 * Adds to the proxy's atomic counters as requests are answered, upstream exchanges fail or answers
 * go unshared, and prints the main ones as JSON. The counting methods turn a route, status,
 * failure kind or reason into an array index, so names and counters must keep the same order.
 */
#include "ops/stats.hpp"

#include "answer/body_budget.hpp"
#include "upstream/upstream.hpp"

namespace inflight::proxy {

void Stats::record_answer(Route route, unsigned status, std::size_t bytes_written,
                          std::chrono::steady_clock::duration took) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    by_route[static_cast<std::size_t>(route)].fetch_add(1, relaxed);
    // The route is already counted by now, so the route counts include requests that got no
    // answer.
    if (status < 100 || status > 599) return;  // nothing was answered
    // Status 404 gives 404 / 100 - 1 = 3, the 4xx slot; the range check above keeps the index
    // within 0 to 4.
    by_status_class[status / 100 - 1].fetch_add(1, relaxed);
    sent_bytes.fetch_add(bytes_written, relaxed);
    // A tunnel lasts as long as its peers talk: no request's latency.
    if (route == Route::tunnel) return;
    request_duration.observe(took);
}

void Stats::count_failure(const ProxyError& error) noexcept {
    // Starts at the last slot, `other`, which a kind without a case keeps. The numbers below are
    // positions in kFailureKinds and must move with it.
    std::size_t kind = kFailureKinds.size() - 1;
    switch (error.kind) {
        case ProxyError::Kind::unreachable:
            kind = 0;
            break;
        case ProxyError::Kind::timed_out:
            kind = 1;
            break;
        case ProxyError::Kind::malformed:
            kind = 2;
            break;
        case ProxyError::Kind::too_large:
            kind = 3;
            break;
        case ProxyError::Kind::tls_certificate:
            kind = 4;
            break;
        case ProxyError::Kind::tls_protocol:
            kind = 5;
            break;
        default:
            break;
    }
    failures.fetch_add(1, std::memory_order_relaxed);
    failures_by_kind[kind].fetch_add(1, std::memory_order_relaxed);
}

void Stats::count_unshared(std::string_view reason) noexcept {
    // A reason that is not in the list is counted nowhere.
    for (std::size_t i = 0; i < kUnsharedReasons.size(); ++i)
        if (kUnsharedReasons[i] == reason) unshared[i].fetch_add(1, std::memory_order_relaxed);
}

std::string Stats::to_json() const {
    auto n = [](const auto& counter) {
        return std::to_string(counter.load(std::memory_order_relaxed));
    };
    return "{\"requests\":" + n(requests) + ",\"upstream_requests\":" + n(upstream_requests) +
           ",\"joins\":" + n(joins) + ",\"failures\":" + n(failures) +
           ",\"open_connections\":" + n(open_connections) +
           ",\"body_bytes_held\":" + std::to_string(bodies ? bodies->held() : 0) +
           ",\"clients_cut_for_memory\":" + std::to_string(bodies ? bodies->cuts() : 0) + "}\n";
}

}  // namespace inflight::proxy
