#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace inflight::proxy {

/// Runs the TLS handshake on `stream` as `side`, bounded by `timeout`: a peer that opens a
/// connection and then says nothing, or trickles its hello, holds it no longer. Yields the
/// handshake's error, `boost::asio::error::timed_out` when the time ran out (the handshake is
/// then cancelled, and the stream is fit only to be closed), or nothing on success.
template <class Next>
boost::asio::awaitable<boost::system::error_code> handshake_within(
    boost::asio::ssl::stream<Next>& stream, boost::asio::ssl::stream_base::handshake_type side,
    std::chrono::steady_clock::duration timeout) {
    boost::asio::steady_timer timer(stream.get_executor(), timeout);
    // Whichever ends first cancels the other.
    auto [order, handshake_error, timer_error] =
        co_await boost::asio::experimental::make_parallel_group(
            stream.async_handshake(side, boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) co_return boost::asio::error::timed_out;
    co_return handshake_error;
}

}  // namespace inflight::proxy
