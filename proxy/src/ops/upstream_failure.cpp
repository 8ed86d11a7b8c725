/*
 * Counts a failed exchange in the stats and writes one error line that names the origin by address
 * and port.
 */
#include "ops/upstream_failure.hpp"

#include "ops/error_log.hpp"
#include "upstream/upstream.hpp"

namespace inflight::proxy {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // Without the brackets, `::1` and port 80 would run together as `::1:80`.
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

void report_upstream_failure(Stats& stats, const boost::asio::ip::tcp::endpoint& origin,
                             const ProxyError& error) {
    stats.count_failure(error);
    log_error("upstream " + endpoint_text(origin) + ": " + error.detail);
}

}  // namespace inflight::proxy
