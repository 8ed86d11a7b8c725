#pragma once

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <type_traits>

namespace inflight::proxy {

/// A client's connection as accepted: a TCP socket driven by the one loop that accepted it (the
/// concrete executor type spares every operation on it the type-erased executor's indirection).
using ClientSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

/// The two transports a client session runs over: clear TCP, and TLS over it. Both keep the TCP
/// layer's time-outs (`expires_after`), which bound the TLS layer's reads and writes as well.
using PlainClientStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type,
                               boost::beast::unlimited_rate_policy>;
using TlsClientStream = boost::asio::ssl::stream<PlainClientStream>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsClientStream>;

/// The TCP layer, with its time-out.
inline PlainClientStream& tcp_layer(PlainClientStream& stream) noexcept {
    return stream;
}
inline PlainClientStream& tcp_layer(TlsClientStream& stream) noexcept {
    return stream.next_layer();
}

/// The socket under everything: readiness waits, cancellation, shutdown.
template <class Stream>
ClientSocket& raw_socket(Stream& stream) noexcept {
    return tcp_layer(stream).socket();
}

/// What a session reads requests from and writes interim answers to: the bare socket in clear
/// (each read bounds itself through the connection's deadline, so the TCP layer's timer would be
/// dead weight), the TLS stream otherwise.
inline ClientSocket& message_layer(PlainClientStream& stream) noexcept {
    return stream.socket();
}
inline TlsClientStream& message_layer(TlsClientStream& stream) noexcept {
    return stream;
}

/// Whether bytes of the client's already wait in the process, where a readiness wait on the
/// socket cannot see them: in clear never; over TLS, records read from the socket but not yet
/// (or not wholly) decrypted and handed on.
inline bool has_buffered_input(PlainClientStream&) noexcept {
    return false;
}
inline bool has_buffered_input(TlsClientStream& stream) noexcept {
    SSL* ssl = stream.native_handle();
    BIO* in = SSL_get_rbio(ssl);
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 || (in && BIO_ctrl_pending(in) > 0);
}

}  // namespace inflight::proxy
