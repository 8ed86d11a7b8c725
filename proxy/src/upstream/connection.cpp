#include "upstream/connection.hpp"

#include "answer/body_budget.hpp"
#include "answer/shared_body.hpp"
#include "net/tls_client_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <exception>

#include <unistd.h>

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

// What one read from the origin takes at most: Beast reads what the buffer has room for, so
// the buffer keeps this much, and a large body arrives in as few reads.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

UpstreamConnection::UpstreamConnection(const asio::any_io_executor& executor,
                                       std::optional<asio::ip::address> source,
                                       std::shared_ptr<UpstreamTls> tls)
    : stream_(executor), source_(std::move(source)), tls_(std::move(tls)) {
    buffer_.reserve(kReadSize);
}

UpstreamConnection::UpstreamConnection(const asio::any_io_executor& executor,
                                       UpstreamConnection& idle, const tcp& protocol)
    : stream_(executor), source_(idle.source_), tls_(idle.tls_) {
    buffer_.reserve(kReadSize);
    if (idle.secure_) {
        // The TLS state belongs to the other loop's stream: closed there, and made anew here.
        idle.close(true);
        return;
    }
    error_code ec;
    // Leaves the other loop's reactor; the descriptor, its options and its peer stay.
    const auto descriptor = idle.stream_.socket().release(ec);
    idle.close();
    if (ec) return;
    stream_.socket().assign(protocol, descriptor, ec);
    if (ec) {
        ::close(descriptor);
        return;
    }
    // For the quiet check, as after a connect.
    stream_.socket().non_blocking(true, ec);
    state_ = State::idle;
}

void UpstreamConnection::close(bool graceful) noexcept {
    error_code ignored;
    if (secure_) {
        if (graceful && stream_.socket().is_open()) {
            // The socket is non-blocking: close_notify is written if it fits, and the wait for
            // the server's own ends at once. A session closed so stays fit to resume.
            secure_->shutdown(ignored);
            SSL_set_shutdown(secure_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        secure_.reset();
    }
    session_kept_ = false;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    buffer_.clear();
    state_ = State::closed;
}

bool UpstreamConnection::quiet() {
    if (buffer_.size() != 0 || !stream_.socket().is_open()) return false;
    if (secure_) {
        // Records read but not yet taken (an alert, a close) count as having arrived.
        SSL* ssl = secure_->native_handle();
        if (SSL_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return false;
    }
    // The socket is in non-blocking mode: a peek that would block means nothing is there.
    std::array<char, 1> byte{};
    error_code ec;
    stream_.socket().receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<UpstreamConnection::Attempt> UpstreamConnection::exchange(
    const tcp::endpoint& origin, const Request& request, std::size_t retain,
    const UpstreamTimeouts& timeouts, std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<BodyBudget>& budget, bool may_switch) {
    Attempt out;
    refused_.reset();
    out.reused = state_ == State::idle && quiet();
    if (!out.reused) close(state_ == State::idle);
    // Busy until the answer is proven to have ended cleanly; every early return below leaves
    // the connection to be closed.
    state_ = State::busy;
    keep_alive_requested_ = request.keep_alive();
    // Each phase has its own time, and none goes past the exchange's deadline.
    auto phase = [&](std::chrono::milliseconds limit) {
        const auto now = std::chrono::steady_clock::now();
        stream_.expires_at(deadline - now > limit ? now + limit : deadline);
    };
    auto fail = [&](error_code ec, std::string_view stage) {
        close();
        out.ec = ec;
        out.stage = stage;
        return std::move(out);
    };

    if (!out.reused) {
        if (source_) {
            error_code bind_ec;
            auto& socket = stream_.socket();
            socket.open(origin.protocol(), bind_ec);
            if (!bind_ec) socket.bind(tcp::endpoint(*source_, 0), bind_ec);
            if (bind_ec) co_return fail(bind_ec, "connect");
        }
        // The connect and the TLS handshake share the connect time-out.
        phase(timeouts.connect);
        auto [ec] = co_await stream_.async_connect(origin, tuple_awaitable);
        if (ec) co_return fail(ec, "connect");
        error_code ignored;
        // A request goes out in one write; nothing is gained by holding its tail back.
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        // For the quiet check; Asio's own operations are unaffected.
        stream_.socket().non_blocking(true, ignored);
        if (tls_) {
            auto shaking = handshake();
            if (auto failed = co_await std::move(shaking)) co_return fail(failed, "handshake");
        }
    }
    phase(timeouts.send);
    // Built in named variables: GCC 12 destroys a temporary inside a suspending co_await twice.
    auto writing = secure_ ? http::async_write(*secure_, request, tuple_awaitable)
                           : http::async_write(stream_, request, tuple_awaitable);
    if (auto [ec, n] = co_await std::move(writing); ec) co_return fail(ec, "write");
    phase(timeouts.first_byte);

    const bool head = request.method() == http::verb::head;
    for (int interim = 0;; ++interim) {
        // A parser reads one message; each interim answer gets a fresh one.
        parser_.emplace();
        parser_->body_limit(boost::none);  // the body streams; `retain` bounds what is kept
        parser_->skip(head);
        auto reading = secure_
                           ? http::async_read_header(*secure_, buffer_, *parser_, tuple_awaitable)
                           : http::async_read_header(stream_, buffer_, *parser_, tuple_awaitable);
        auto [ec, n] = co_await std::move(reading);
        if (parser_->got_some() || buffer_.size() != 0) out.answer_started = true;
        if (ec) co_return fail(ec, "read");
        if (secure_ && !session_kept_) {
            // Past the handshake, a TLS 1.3 server's tickets have come with its first answer.
            session_kept_ = true;
            tls_->keep_session(secure_->native_handle());
        }
        const unsigned status = parser_->get().result_int();
        if (status == 101 && may_switch) {
            // What follows the head is the new protocol's, and no more HTTP: the parser stops
            // here, and the bytes beyond it go with the socket.
            stream_.expires_never();
            state_ = State::switched;
            out.head = parser_->get().base();
            out.switched = true;
            parser_.reset();
            co_return std::move(out);
        }
        if (status / 100 == 1) {
            // A 101 to a request that asked for no upgrade is a broken origin; other 1xx are
            // interim, without a body, and go nowhere.
            if (status == 101 || interim == kMaxInterim)
                co_return fail(http::error::bad_status, "read");
            continue;
        }
        break;
    }
    out.head = parser_->get().base();
    if (!parser_->chunked() && parser_->content_length()) out.length = *parser_->content_length();
    body_ = SharedBody::make(retain, stream_.get_executor(), budget);
    budget_ = budget.get();
    // The clients' handle: when they all let go, the rest of the body is not read.
    out.body = body_->share();
    // The body that came with the head is taken at once, so that a small answer is whole when
    // its clients get it.
    error_code ec;
    if (!drain(ec)) {
        body_->finish(false);
        body_.reset();
        co_return fail(ec, "read");
    }
    if (parser_->is_done()) {
        body_->finish(true);
        end_message();
    } else {
        out.more = true;
    }
    co_return std::move(out);
}

std::size_t UpstreamConnection::block_hint() const {
    // A body of known length gets blocks of its size; one of unknown length, of what came.
    if (auto rest = parser_->content_length_remaining(); rest && !parser_->chunked())
        return static_cast<std::size_t>(std::min<std::uint64_t>(*rest, SharedBody::kBlockSize));
    return SharedBody::kBlockSize;
}

asio::awaitable<error_code> UpstreamConnection::handshake() {
    secure_.emplace(stream_, tls_->context());
    SSL* ssl = secure_->native_handle();
    try {
        prepare_upstream_tls(ssl, tls_->host());
    } catch (const std::exception&) {
        // A name OpenSSL refuses cannot be checked: nothing is sent to a server unverified.
        co_return asio::error::invalid_argument;
    }
    tls_->offer_session(ssl);
    auto [ec] = co_await secure_->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (ec && ec != beast::error::timeout) refused_ = certificate_failure(ssl);
    co_return ec;
}

UpstreamConnection::Switched UpstreamConnection::take_switched() {
    const auto data = buffer_.data();
    std::string early(static_cast<const char*>(data.data()), data.size());
    buffer_.clear();
    if (secure_) return Switched{tcp::socket(stream_.get_executor()), std::move(early)};
    Switched out{stream_.release_socket(), std::move(early)};
    state_ = State::closed;
    return out;
}

bool UpstreamConnection::drain(error_code& ec) {
    auto& body = parser_->get().body();
    bool read = false;
    while (buffer_.size() != 0 && !parser_->is_done()) {
        // A body whose length is unknown is no longer than what is here.
        const std::size_t hint = parser_->chunked() || !parser_->content_length_remaining()
                                     ? std::min(buffer_.size(), SharedBody::kBlockSize)
                                     : block_hint();
        auto room = body_->prepare(hint);
        // No room in the body budget: the rest waits in the buffer for `read_body`.
        if (room.empty()) break;
        body.data = room.data();
        body.size = room.size();
        body.more = true;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        const std::size_t n = room.size() - body.size;
        body_->commit(n);
        read = read || n > 0;
        if (ec == http::error::need_buffer) continue;
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) return false;
        if (used == 0) break;
    }
    if (read && budget_) budget_->count_piece();
    return true;
}

asio::awaitable<error_code> UpstreamConnection::read_body(std::chrono::milliseconds gap) {
    auto& body = parser_->get().body();
    // The clients all left: a read waiting on the origin ends now.
    body_->on_abandoned([this] {
        error_code ignored;
        stream_.socket().cancel(ignored);
    });
    auto fail = [this](error_code ec) {
        body_->on_abandoned(nullptr);
        body_->finish(false);
        // What the body holds goes with its clients, not with this connection.
        body_.reset();
        close();
        return ec;
    };
    while (!parser_->is_done()) {
        // Beyond what is kept whole, the origin is read at the fastest client's pace, and
        // within what the body budget has room for.
        auto pacing = body_->room(gap, block_hint());
        const SharedBody::Room room_state = co_await std::move(pacing);
        if (room_state == SharedBody::Room::abandoned)
            co_return fail(asio::error::operation_aborted);
        if (room_state == SharedBody::Room::no_memory) co_return fail(asio::error::no_memory);
        auto room = body_->prepare(block_hint());
        body.data = room.data();
        body.size = room.size();
        body.more = true;
        // Each read has its own time: a steady origin is served however long its body.
        stream_.expires_after(gap);
        auto reading = secure_ ? http::async_read_some(*secure_, buffer_, *parser_, tuple_awaitable)
                               : http::async_read_some(stream_, buffer_, *parser_, tuple_awaitable);
        auto [ec, n] = co_await std::move(reading);
        const std::size_t got = room.size() - body.size;
        body_->commit(got);
        if (got > 0 && budget_) budget_->count_piece();
        if (body_->abandoned()) co_return fail(asio::error::operation_aborted);
        if (ec == http::error::need_buffer) continue;
        if (ec) co_return fail(ec);
    }
    body_->on_abandoned(nullptr);
    body_->finish(true);
    end_message();
    co_return error_code{};
}

void UpstreamConnection::end_message() {
    stream_.expires_never();
    // The one way back to the pool.
    const bool in_step = parser_->is_done() && buffer_.size() == 0;
    const bool clean = in_step && parser_->keep_alive() && keep_alive_requested_;
    parser_.reset();
    body_.reset();
    if (clean) {
        state_ = State::idle;
    } else {
        // Only a connection in step (its answer ended as framed, not to be kept) says goodbye.
        close(in_step);
    }
}

}  // namespace inflight::proxy
