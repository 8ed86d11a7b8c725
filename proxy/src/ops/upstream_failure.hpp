#pragma once

#include "ops/stats.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace inflight::proxy {

struct ProxyError;

/// A failed upstream exchange: counted by kind, and written to the error log with its cause in
/// words (`upstream 127.0.0.1:9000: connect: Connection refused`).
void report_upstream_failure(Stats& stats, const boost::asio::ip::tcp::endpoint& origin,
                             const ProxyError& error);

/// `1.2.3.4:80` or `[::1]:80`.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace inflight::proxy
