/*
 * Puts upstream failures into the forms others read: a count and an error log line for the
 * operator, and a Proxy-Status error type. Both start from the same ProxyError, whose kind picks
 * the counter and the type, and whose detail goes into the log.
 */
#include "ops/upstream_failure.hpp"

#include "ops/error_log.hpp"
#include "upstream/upstream.hpp"

namespace inflight::proxy {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // The brackets keep the port apart from an IPv6 address: `2001:db8::1` with port 443 becomes
    // `[2001:db8::1]:443`.
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

std::string_view proxy_status_error(const ProxyError& error) noexcept {
    switch (error.kind) {
        case ProxyError::Kind::timed_out:
            // The stage matters for time-outs alone; the other kinds map to one type each.
            return error.stage == "connect" || error.stage == "handshake" ? "connection_timeout"
                                                                          : "http_response_timeout";
        case ProxyError::Kind::malformed:
            return "http_protocol_error";
        case ProxyError::Kind::too_large:
            return "http_response_body_size";
        case ProxyError::Kind::tls_certificate:
            return "tls_certificate_error";
        case ProxyError::Kind::tls_protocol:
            return "tls_protocol_error";
        // An unreachable server lands here, as does a kind without a case above.
        default:
            return "destination_unavailable";
    }
}

void report_upstream_failure(Stats& stats, const boost::asio::ip::tcp::endpoint& origin,
                             const ProxyError& error) {
    stats.count_failure(error);
    log_error("upstream " + endpoint_text(origin) + ": " + error.detail);
}

}  // namespace inflight::proxy
