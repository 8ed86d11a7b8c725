#include "upstream/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Interim answers an origin may send before its final one; more is taken as a broken origin.
constexpr int kMaxInterim = 8;

}  // namespace

UpstreamConnection::UpstreamConnection(asio::io_context& ioc) : stream_(asio::make_strand(ioc)) {
}

void UpstreamConnection::close() noexcept {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    buffer_.clear();
    state_ = State::closed;
}

bool UpstreamConnection::quiet() {
    if (buffer_.size() != 0 || !stream_.socket().is_open()) return false;
    // The socket is in non-blocking mode: a peek that would block means nothing is there.
    std::array<char, 1> byte{};
    error_code ec;
    stream_.socket().receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<UpstreamConnection::Attempt> UpstreamConnection::exchange(
    const tcp::endpoint& origin, const Request& request, std::size_t body_limit,
    std::chrono::milliseconds timeout) {
    Attempt out;
    out.reused = state_ == State::idle && quiet();
    if (!out.reused) close();
    // Busy until the answer is proven to have ended cleanly; every early return below leaves
    // the connection to be closed.
    state_ = State::busy;
    stream_.expires_after(timeout);
    auto fail = [&](error_code ec, std::string_view stage) {
        close();
        out.ec = ec;
        out.stage = stage;
        return std::move(out);
    };

    if (!out.reused) {
        auto [ec] = co_await stream_.async_connect(origin, tuple_awaitable);
        if (ec) co_return fail(ec, "connect");
        error_code ignored;
        // A request goes out in one write; nothing is gained by holding its tail back.
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        // For the quiet check; Asio's own operations are unaffected.
        stream_.socket().non_blocking(true, ignored);
    }
    if (auto [ec, n] = co_await http::async_write(stream_, request, tuple_awaitable); ec)
        co_return fail(ec, "write");

    const bool head = request.method() == http::verb::head;
    for (int interim = 0;; ++interim) {
        // A parser reads one message; each interim answer gets a fresh one.
        http::response_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        parser.skip(head);
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, tuple_awaitable);
        if (parser.got_some() || buffer_.size() != 0) out.answer_started = true;
        if (ec) co_return fail(ec, "read");
        const unsigned status = parser.get().result_int();
        if (status / 100 == 1) {
            // No request asks to switch protocols (Upgrade is never forwarded), so a 101 is
            // a broken origin; other 1xx are interim, without a body, and go nowhere.
            if (status == 101 || interim == kMaxInterim)
                co_return fail(http::error::bad_status, "read");
            continue;
        }
        if (!parser.is_done()) {
            auto [body_ec, body_n] =
                co_await http::async_read(stream_, buffer_, parser, tuple_awaitable);
            if (body_ec) co_return fail(body_ec, "read");
        }
        stream_.expires_never();
        // The one way back to the pool.
        const bool clean =
            parser.is_done() && buffer_.size() == 0 && parser.keep_alive() && request.keep_alive();
        out.response = parser.release();
        if (clean) {
            state_ = State::idle;
        } else {
            close();
        }
        co_return std::move(out);
    }
}

}  // namespace inflight::proxy
