#pragma once

#include "net/client_stream.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace inflight::proxy {

/// Ends the TLS session on `stream` the graceful way: sends a close_notify, within `timeout`,
/// and does not wait for the peer's own (RFC 8446 section 6.1 lets the closing side go once it
/// has sent its alert; a peer that never answers would otherwise hold the connection). The
/// stream reads nothing more afterwards. Yields the write's error, if any. `TlsStream` is a
/// client's (`TlsClientStream`) or an origin's, over a TCP layer with a time-out.
template <class TlsStream>
boost::asio::awaitable<boost::system::error_code> send_close_notify(
    TlsStream& stream, std::chrono::milliseconds timeout) {
    SSL* ssl = stream.native_handle();
    // Marked as if the peer's alert had come: OpenSSL then sends ours and is done, where it
    // would otherwise go on to read the peer's.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    auto& tcp = stream.next_layer();
    tcp.expires_after(timeout);
    auto [ec] = co_await stream.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    tcp.expires_never();
    co_return ec;
}

}  // namespace inflight::proxy
