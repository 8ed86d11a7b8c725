#pragma once

#include "ops/stats.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace inflight::proxy {

struct ProxyError;

/// A failed upstream exchange: counted by kind, and written to the error log with its cause in
/// words (`upstream 127.0.0.1:9000: connect: Connection refused`).
void report_upstream_failure(Stats& stats, const boost::asio::ip::tcp::endpoint& origin,
                             const ProxyError& error);

/// The error type of RFC 9209 (Proxy-Status) for what went wrong upstream: a time-out while
/// connecting (the TLS handshake included) is `connection_timeout`, a later one
/// `http_response_timeout`; a refused certificate `tls_certificate_error`.
std::string_view proxy_status_error(const ProxyError& error) noexcept;

/// `1.2.3.4:80` or `[::1]:80`.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace inflight::proxy
