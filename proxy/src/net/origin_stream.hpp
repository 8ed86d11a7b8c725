#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace inflight::proxy {

/// A TLS connection to a server, over the TCP stream (with its time-out) that its owner keeps:
/// the TLS state is bound to that stream, so the pair lives and moves as one. The upstream side
/// exchanges HTTP on it; a tunnel to an https origin reads and writes it once it switched.
using OriginTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream&>;

}  // namespace inflight::proxy
