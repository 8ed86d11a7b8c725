#pragma once

#include "answer/prepared_response.hpp"
#include "net/client_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// What writing one answer to a client came to.
struct AnswerWritten {
    boost::system::error_code ec;  // the write failed or timed out
    std::size_t bytes = 0;         // bytes put on the socket
    std::size_t body_bytes = 0;    // of them, the body's, without head or chunk framing
    bool complete = false;         // the whole answer went out
    bool keep_alive = false;       // the connection may carry another request
};

/// Writes `response` to a client of HTTP `version` (10 or 11), keeping its connection open
/// afterwards if `keep_alive` and the response's framing allow. A whole response goes out in
/// one non-blocking send where the socket has room; a body still arriving is written as it
/// arrives, in chunks when its length is unknown, each send gathering everything that has
/// arrived (the head goes with the first bytes). `timeout` bounds each wait for the socket to
/// take more (the time between two successful writes), not the whole answer, so a slow but
/// steady reader is served; a reader that falls too far behind a shared body is cut alone (see
/// `SharedBody`). An answer cut short is `complete == false`; its connection must be closed.
/// `client_lines` are header lines for this client alone (see `PreparedResponse::buffers`).
/// Over TLS, the pieces of each send are gathered into records of up to 16 KiB: one record and
/// one system call for a small answer, as in clear.
template <class Stream>
boost::asio::awaitable<AnswerWritten> write_response(Stream& stream,
                                                     const PreparedResponse& response,
                                                     unsigned version, bool keep_alive,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view client_lines = {});

extern template boost::asio::awaitable<AnswerWritten> write_response(PlainClientStream&,
                                                                     const PreparedResponse&,
                                                                     unsigned, bool,
                                                                     std::chrono::milliseconds,
                                                                     std::string_view);
extern template boost::asio::awaitable<AnswerWritten> write_response(TlsClientStream&,
                                                                     const PreparedResponse&,
                                                                     unsigned, bool,
                                                                     std::chrono::milliseconds,
                                                                     std::string_view);

}  // namespace inflight::proxy
