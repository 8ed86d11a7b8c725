#pragma once

#include "client/h2_connection.hpp"
#include "handler/request_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace inflight::proxy {

/// The first bytes of every HTTP/2 connection from a client (RFC 9113, section 3.4).
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// Whether `bytes`, the first a clear connection sent, begin the HTTP/2 preface: all of it, or
/// as much of it as arrived when that is at least "PRI " (no HTTP/1.1 method begins so).
bool starts_h2_preface(std::string_view bytes) noexcept;

/// Serves one HTTP/2 connection on `stream`, whose first bytes (`first`, the preface among them)
/// were read already, until it ends; `stream` is the caller's, who closes it afterwards. The
/// protocol is `H2Connection`'s; here is its I/O, on the stream's executor alone: reads of at
/// most 16 KiB fed to it as they come, and its frames written as one gathered write at a time,
/// each bounded by the client send time-out (one that does not end in it ends the connection).
/// `Stream` is an Asio stream with `async_read_some`, `async_write_some` and `get_executor`:
/// the TCP stream, or a TLS stream on it after ALPN chose `h2`.
template <class Stream>
boost::asio::awaitable<void> serve_h2(Stream& stream, std::span<const char> first,
                                      H2Services services, RequestContext context);

}  // namespace inflight::proxy
