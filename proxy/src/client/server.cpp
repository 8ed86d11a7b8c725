#include "client/server.hpp"

#include "answer/answer_writer.hpp"
#include "client/h2_session.hpp"
#include "client/own_answers.hpp"
#include "client/serve_request.hpp"
#include "client/upgrade_session.hpp"
#include "http/request_checks.hpp"
#include "net/alpn.hpp"
#include "net/tls_close.hpp"
#include "net/tls_handshake.hpp"
#include "net/tls_server_context.hpp"
#include "ops/error_log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The proxy meets a client's `Expect: 100-continue` itself, once the head has passed every check.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the wait for a request's first byte reads at most; the parse reads the rest.
constexpr std::size_t kFirstRead = 512;

// Parses the part of a head that `buffer` already holds; `need_more` when the head goes on past
// it. A head that came whole in the first read goes on at once, not through the loop's queue,
// where it would wait behind the answers being written and reach the map after its fetch ended.
error_code put_buffered_head(http::request_parser<http::string_body>& parser,
                             beast::flat_buffer& buffer) {
    error_code ec;
    while (!ec && !parser.is_header_done() && buffer.size() != 0)
        buffer.consume(parser.put(buffer.data(), ec));
    return ec || parser.is_header_done() ? ec : error_code(http::error::need_more);
}

std::string_view as_text(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The end of a connection the client chose, not an error to answer. A TLS client that closes
// its connection without a close_notify ends it all the same: HTTP's own framing says whether
// a request was whole (RFC 9112 section 9.8 leaves the truncation to the application).
bool is_quiet_end(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

// The stream of a new connection over its transport; over TLS, with the certificates `tls`.
template <class Stream>
Stream open_stream(ClientSocket socket, TlsServerContext* tls) {
    if constexpr (kIsTls<Stream>)
        return Stream(std::move(socket), tls->context());
    else
        return Stream(std::move(socket));
}

// What a write put on the socket: its error, and the bytes that went before it.
struct Written {
    error_code ec;
    std::size_t bytes = 0;
};

}  // namespace

template <class Stream>
struct Server::Connection {
    Connection(ClientSocket socket, std::shared_ptr<TlsServerContext> tls)
        : tls_context(std::move(tls)),
          stream(open_stream<Stream>(std::move(socket), tls_context.get())),
          deadline(raw_socket(stream).get_executor(), [this] {
              // Whatever waits on the connection ends now; the session sees `deadline.expired()`.
              error_code ignored;
              raw_socket(stream).cancel(ignored);
              waiting.emit(asio::cancellation_type::terminal);
          }) {
        context.tls = kIsTls<Stream>;
        error_code ec;
        auto& s = raw_socket(stream);
        // A response goes out in one write, so Nagle's algorithm could only delay its tail.
        s.set_option(tcp::no_delay(true), ec);
        // Lets a response be written at once, without a round through the event loop, when the
        // socket has room for it (see write_answer), and the hang-up watch peek without waiting.
        s.non_blocking(true, ec);
        auto ep = s.remote_endpoint(ec);
        context.peer = ec ? "-" : ep.address().to_string();
        if (!ec) context.peer_address = ep.address();
    }
    // Over TLS, the certificates the connection's handshake chose from, kept for its whole life
    // (a reload builds new ones for new connections); declared first, to outlive the stream.
    std::shared_ptr<TlsServerContext> tls_context;
    Stream stream;
    Deadline deadline;                  // bounds the current step: see Server::session
    asio::cancellation_signal waiting;  // ends the wait for a coalesced answer
    // The one wait for readability a connection has at a time (see Server::watch): it watches
    // a waiting client for its leaving, and then waits for its next request.
    enum class Watch {
        unwatched,  // no wait
        watching,   // a wait is pending
        readable,   // bytes or the end of the stream wait in the socket (not looked at)
        sent_more,  // bytes of a further request wait in the socket (looked at)
    } readiness = Watch::unwatched;
    bool awaiting_answer = false;  // readiness must be looked at: the client may have left
    bool left = false;             // the client went while its request waited
    // The session waiting for readiness, if it does.
    std::optional<asio::any_completion_handler<void(error_code)>> on_ready;
    RequestContext context;  // the client's address, for X-Forwarded-For and the log
    // Touched only on the connection's loop:
    bool idle = true;    // waiting for a request
    bool grace = false;  // that wait is the drain's grace already, which the drain leaves alone
    OpenTunnel* tunnel = nullptr;  // while the connection is spliced to the origin
};

using Clock = std::chrono::steady_clock;

Server::Server(Loops& loops, const SettingsSource& settings, Handler& handler, Stats& stats,
               const AccessLog& log)
    : loops_(loops),
      settings_(settings),
      handler_(handler),
      stats_(stats),
      log_(log),
      listeners_(make_listeners()),
      tls_listeners_(make_listeners()),
      tunnels_(stats) {
}

Server::~Server() = default;

Server::Listeners Server::make_listeners() const {
    Listeners listeners;
    for (std::size_t i = 0; i < loops_.size(); ++i)
        listeners.push_back(std::make_unique<Listener>(loops_[i]));
    return listeners;
}

namespace {

// Binds every loop's listener to `where`: the first picks the port when 0 was asked, and the
// others take the same one.
tcp::endpoint listen_all(const std::vector<std::unique_ptr<Listener>>& listeners,
                         const tcp::endpoint& where) {
    const tcp::endpoint bound = listeners.front()->listen(where);
    for (std::size_t i = 1; i < listeners.size(); ++i) listeners[i]->listen(bound);
    return bound;
}

}  // namespace

tcp::endpoint Server::listen(const tcp::endpoint& where) {
    return listen_all(listeners_, where);
}

tcp::endpoint Server::listen_tls(const tcp::endpoint& where,
                                 std::shared_ptr<TlsServerContext> context) {
    set_tls(std::move(context));
    tls_listening_ = true;
    return listen_all(tls_listeners_, where);
}

void Server::set_tls(std::shared_ptr<TlsServerContext> context) {
    std::lock_guard lock(tls_mutex_);
    tls_ = std::move(context);
}

tcp::endpoint Server::adopt(int fd) {
    const tcp::endpoint bound = listeners_.front()->adopt(fd);
    for (std::size_t i = 1; i < listeners_.size(); ++i) {
        const int copy = ::dup(fd);
        if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category());
        listeners_[i]->adopt(copy);
    }
    return bound;
}

void Server::start(Listeners& listeners) {
    for (auto& listener : listeners)
        listener->start(
            [this](ClientSocket socket) { accept<PlainClientStream>(std::move(socket)); });
}

void Server::start() {
    start(listeners_);
    if (!tls_listening_) return;
    for (auto& listener : tls_listeners_)
        listener->start(
            [this](ClientSocket socket) { accept<TlsClientStream>(std::move(socket)); });
}

template <class Stream>
ConnectionSet<Server::Connection<Stream>>& Server::connections() {
    if constexpr (kIsTls<Stream>)
        return tls_connections_;
    else
        return connections_;
}

tcp::endpoint Server::relisten(const tcp::endpoint& where) {
    Listeners next = make_listeners();
    const tcp::endpoint bound = listen_all(next, where);
    std::lock_guard lock(listeners_mutex_);
    // A drain that began meanwhile closed the old ones, and the new ones must not accept either.
    if (stopping_.load()) return bound;
    start(next);
    for (auto& listener : listeners_) listener->close();
    retired_.push_back(std::exchange(listeners_, std::move(next)));
    return bound;
}

void Server::shutdown() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lock(listeners_mutex_);
        for (auto& listener : listeners_) listener->close();
        for (auto& listener : tls_listeners_) listener->close();
    }
    auto drain = [](auto connection) {
        // Only the wait of a connection for a request is cut short, to be given the drain's
        // grace instead; one with a request in hand sees `stopping_` once it has answered.
        asio::post(raw_socket(connection->stream).get_executor(), [connection] {
            error_code ignored;
            if (connection->idle && !connection->grace)
                raw_socket(connection->stream).cancel(ignored);
            if (connection->tunnel) connection->tunnel->close();
        });
    };
    connections_.close(drain);
    tls_connections_.close(drain);
}

template <class Stream>
void Server::accept(ClientSocket socket) {
    std::shared_ptr<TlsServerContext> tls;
    if constexpr (kIsTls<Stream>) {
        std::lock_guard lock(tls_mutex_);
        tls = tls_;
    }
    auto connection = std::make_shared<Connection<Stream>>(std::move(socket), std::move(tls));
    connection->deadline.owned_by(connection);
    auto executor = raw_socket(connection->stream).get_executor();
    asio::co_spawn(executor, session(std::move(connection)),
                   [](std::exception_ptr e) { log_exception("session", e); });
}

// A connection has one wait for readability at a time, started once its request is read and
// kept until the client sends again or leaves. While the request waits for its answer, what
// made the socket readable is looked at (a peek, never a read that finds nothing): the end of
// the stream or a reset ends the wait for the answer, since the client is gone; bytes of a
// further request stay in the socket for the next parse, and the watch stops, since a client
// that sends is still there. Once the answer is on its way, the same wait is the wait for the
// next request, so that a keep-alive request costs one readiness wait and one read.
//
// Over TLS the socket is watched the same way, and what a peek finds there judged the same way
// (a record is bytes too: the client is there); only what the TLS layer already holds, which no
// readiness wait can see, counts as readable at once.
template <class Stream>
void Server::watch(const std::shared_ptr<Connection<Stream>>& connection) {
    using Watch = typename Connection<Stream>::Watch;
    if (connection->readiness != Watch::unwatched) return;
    connection->readiness = Watch::watching;
    auto& socket = raw_socket(connection->stream);
    if (has_buffered_input(connection->stream)) {
        asio::post(socket.get_executor(), [connection] { on_readable(connection, {}); });
        return;
    }
    socket.async_wait(tcp::socket::wait_read,
                      [connection](const error_code& ec) { on_readable(connection, ec); });
}

template <class Stream>
void Server::on_readable(const std::shared_ptr<Connection<Stream>>& connection,
                         const error_code& ec) {
    using Watch = typename Connection<Stream>::Watch;
    auto& c = *connection;
    auto wake = [&c](error_code why) {
        if (!c.on_ready) return;
        auto handler = std::move(*c.on_ready);
        c.on_ready.reset();
        std::move(handler)(why);
    };
    if (ec) {  // cancelled: the deadline passed, the proxy stops, a write was cut
        c.readiness = Watch::unwatched;
        return wake(ec);
    }
    if (!c.awaiting_answer) {
        // What arrived is the next request's, or the end: the read finds out.
        c.readiness = Watch::readable;
        return wake({});
    }
    if (has_buffered_input(c.stream)) {
        c.readiness = Watch::sent_more;  // a further request: the client is there
        return wake({});
    }
    char byte = 0;
    error_code peek_ec;
    const std::size_t n =
        raw_socket(c.stream).receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        c.readiness = Watch::unwatched;
        return watch(connection);
    }
    if (!peek_ec && n > 0) {
        c.readiness = Watch::sent_more;  // a further request: the client is there
        return wake({});
    }
    // The end of the stream, a reset or any other failure: the client cannot be answered.
    c.readiness = Watch::readable;
    c.left = true;
    c.waiting.emit(asio::cancellation_type::terminal);
    wake({});
}

template <class Stream, class Token>
auto Server::async_readable(Connection<Stream>& connection, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [&connection](auto handler) {
            if (connection.readiness == Connection<Stream>::Watch::watching) {
                connection.on_ready.emplace(std::move(handler));
                return;
            }
            auto executor = asio::get_associated_executor(
                handler, raw_socket(connection.stream).get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
                std::move(handler)(error_code{});
            });
        },
        token);
}

template <class Stream>
struct Server::Waiter {
    std::shared_ptr<Connection<Stream>> connection;
    // Bytes of a further request already read: the client is there, and a readiness wait would
    // not see what the buffer holds.
    bool more_buffered = false;

    void alone() { connection->deadline.set(Clock::time_point::max()); }
    void begin_wait(Clock::time_point deadline) {
        auto& c = *connection;
        c.deadline.set(deadline);
        c.left = false;
        if (more_buffered) return;
        c.awaiting_answer = true;
        // Readable before the wait began: looked at now, as the watch would have.
        if (c.readiness == Connection<Stream>::Watch::readable)
            c.readiness = Connection<Stream>::Watch::unwatched;
        watch(connection);
    }
    asio::cancellation_slot slot() { return connection->waiting.slot(); }
    // The watch, if it still waits, goes on as the wait for the next request.
    void end_wait() { connection->awaiting_answer = false; }
    bool left() const { return connection->left; }
    bool timed_out() const { return connection->deadline.expired(); }
};

template <class Stream>
asio::awaitable<void> Server::session(std::shared_ptr<Connection<Stream>> connection) {
    auto& stream = connection->stream;
    // Accepted as the drain began, a connection is not entered, and gets the grace at once.
    const auto entry = connections<Stream>().enter(connection);
    stats_.open_connections.fetch_add(1, std::memory_order_relaxed);
    struct Uncount {
        Stats& stats;
        ~Uncount() { stats.open_connections.fetch_sub(1, std::memory_order_relaxed); }
    } uncount{stats_};

    auto& deadline = connection->deadline;
    if constexpr (kIsTls<Stream>) {
        auto opening = open_tls(*connection);
        const std::optional<std::string_view> protocol = co_await std::move(opening);
        if (!protocol) {
            error_code ignored;
            raw_socket(stream).close(ignored);
            co_return;
        }
        // ALPN chose HTTP/2: its session takes the connection.
        if (*protocol == "h2") {
            auto serving = serve_http2(connection);
            co_await std::move(serving);
            co_return;
        }
    }
    // Reads of requests: the bare socket in clear, the TLS stream otherwise.
    auto& socket = message_layer(stream);
    // Every step of a request resumes on the thread of the connection's loop; one that does not
    // is counted, so that a hand-off between threads shows in the metrics.
    const auto home = std::this_thread::get_id();
    auto at_home = [&] {
        if (std::this_thread::get_id() != home)
            stats_.handoffs.fetch_add(1, std::memory_order_relaxed);
    };
    beast::flat_buffer buffer;
    bool clean_end = true;  // no write failed: over TLS, the end sends a close_notify
    // The settings this connection's next request reads; refreshed before each request.
    std::shared_ptr<const Settings> settings;
    std::uint64_t settings_seen = 0;
    bool first_request = true;
    for (;;) {
        connection->idle = true;
        settings_.refresh(settings, settings_seen);
        const Settings& options = *settings;
        // Only the wait for a request's first byte is idle time; from that byte on, the head
        // must arrive within the header time-out, and each piece of the body within the body
        // time-out of the last. Once the drain has begun, the wait is the grace (an answer
        // written since then said `Connection: close`).
        if (buffer.size() == 0) {
            const bool draining = stopping_.load();
            connection->grace = draining;
            deadline.set(Clock::now() + (draining ? std::min(kDrainGrace, options.idle_timeout)
                                                  : options.idle_timeout));
            // Readiness first, then a read that finds bytes: no read that finds nothing while
            // the client has not yet sent its next request. The wait is the one that watched
            // the client while its last request waited, when it still runs.
            std::size_t n = 0;
            error_code first_ec;
            while (n == 0 && !first_ec) {
                watch(connection);
                auto [wait_ec] = co_await async_readable(*connection, tuple_awaitable);
                connection->readiness = Connection<Stream>::Watch::unwatched;
                if (wait_ec) {
                    first_ec = wait_ec;
                    break;
                }
                if constexpr (kIsTls<Stream>) {
                    // Readable is not yet decrypted: the read may wait for the rest of a
                    // record, within the same deadline.
                    auto [read_ec, got] = co_await stream.async_read_some(
                        buffer.prepare(kFirstRead), tuple_awaitable);
                    n = got;
                    first_ec = read_ec;
                } else {
                    n = socket.read_some(buffer.prepare(kFirstRead), first_ec);
                }
                if (first_ec == asio::error::would_block || first_ec == asio::error::try_again)
                    first_ec = {};
                else if (!first_ec && n == 0)
                    first_ec = asio::error::eof;
            }
            buffer.commit(n);
            // The drain cut the wait short: wait the grace for a request already on its way.
            if (first_ec == asio::error::operation_aborted && !draining && n == 0 &&
                !deadline.expired() && stopping_.load())
                continue;
            if (first_ec) break;
        }
        connection->idle = false;
        if (std::exchange(first_request, false) && starts_h2_preface(as_text(buffer))) {
            // HTTP/2 by prior knowledge: its session has the connection from here to its end.
            deadline.set(Clock::time_point::max());
            auto h2 = serve_h2(stream, as_text(buffer),
                               H2Services{handler_, stats_, log_, settings_, stopping_},
                               connection->context);
            co_await std::move(h2);
            break;
        }
        const auto started = Clock::now();
        deadline.set(started + options.client_header_timeout);

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        parser.body_limit(options.max_body_bytes);
        error_code read_ec = put_buffered_head(parser, buffer);
        if (read_ec == http::error::need_more) {
            auto [header_ec, header_bytes] =
                co_await http::async_read_header(socket, buffer, parser, tuple_awaitable);
            read_ec = header_ec;
            at_home();
        }

        std::size_t interim_bytes = 0;  // a 100 Continue sent before the answer
        // `total` is what the answer came to; less than that was written when it was cut short.
        auto log = [&](unsigned status, const Written& written, std::size_t total, Route route,
                       std::size_t body_bytes, const UpstreamExchange* upstream) {
            const auto took = Clock::now() - started;
            const bool complete = !written.ec && written.bytes == total;
            const std::size_t bytes = interim_bytes + written.bytes;
            stats_.record_answer(route, status, bytes, took);
            // The request's own settings decide, so that a reload which turns the log on while
            // this answer was written does not log a request served without it.
            if (!options.access_log) return;
            const AccessRecord record{connection->context.peer,
                                      parser.got_some() ? &parser.get() : nullptr,
                                      status,
                                      body_bytes,
                                      complete,
                                      took,
                                      route,
                                      upstream};
            log_.write(record, options.access_log_format);
        };

        // Answers bad input once and closes: what follows it on the connection is unreadable.
        // Its text is borrowed: with GCC 12, a temporary built in the co_await of a call is
        // destroyed twice, so callers build it in a named variable.
        auto reject = [&](unsigned status, std::string_view body) -> asio::awaitable<void> {
            auto response = make_text_response(status, std::string(body));
            deadline.set(Clock::time_point::max());  // the write bounds its own waits
            auto writing =
                write_response(stream, *response, 11, false, options.client_send_timeout);
            const AnswerWritten written = co_await std::move(writing);
            if (written.ec) clean_end = false;
            log(status, Written{written.ec, written.bytes},
                written.complete ? written.bytes : written.bytes + 1, Route::rejected,
                written.body_bytes, nullptr);
        };

        if (read_ec) {
            if (read_ec == http::error::header_limit) {
                co_await reject(431, "431 Request Header Fields Too Large\n");
            } else if (read_ec == http::error::body_limit) {
                // A declared length over the limit is refused before any of the body is read,
                // and before a 100 Continue would invite it.
                co_await reject(413, "413 Content Too Large\n");
            } else if (!is_quiet_end(read_ec)) {
                const std::string why = "400 Bad Request: " + read_ec.message() + "\n";
                co_await reject(400, why);
            }
            break;
        }

        // The head's rules, before anything acts on it (http/request_checks.hpp). A refused
        // head ends the connection, so nothing after it is ever read as a request.
        auto& head = parser.get();
        std::optional<Refusal> refusal = check_framing(head, head.version());
        if (!refusal) refusal = check_host(head, head.version());
        if (!refusal) {
            auto target = to_origin_form(head.method(), head.target());
            if (auto* refused = std::get_if<Refusal>(&target)) {
                refusal = *refused;
            } else if (auto& forwarded = std::get<ForwardedTarget>(target);
                       !forwarded.authority.empty()) {
                // The upstream is the proxy's to choose, so the handler sees origin-form; the
                // authority replaces the Host, as it must, since with --preserve-host that is
                // what keys the request and what the origin is told.
                head.target(forwarded.origin_form);
                head.set(http::field::host, forwarded.authority);
            }
        }
        const Expectation expectation = check_expect(head, head.version());
        if (!refusal) refusal = expectation.refusal;
        if (refusal) {
            const std::string why = refusal_text(*refusal);
            co_await reject(refusal->status, why);
            break;
        }
        // The proxy meets the expectation itself; forwarded, it would make the origin send a
        // 100 Continue that the proxy would have to tell from the answer.
        head.erase(http::field::expect);

        const auto method = head.method();
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        if ((method == http::verb::get || method == http::verb::head) && has_body) {
            // A body cannot select a response that is shared, and leaving it unread would
            // desynchronise the connection.
            co_await reject(400, "400 Bad Request: a GET or HEAD request carries no body\n");
            break;
        }
        if (!parser.is_done()) {
            if (expectation.continue_wanted) {
                // Within the head's deadline, which still runs.
                auto [continue_ec, n] =
                    co_await asio::async_write(socket, asio::buffer(kContinue), tuple_awaitable);
                interim_bytes = n;
                if (continue_ec) break;
            }
            // Each read of the body has its own time: a slow but steady upload is read whole.
            error_code body_ec;
            while (!body_ec && !parser.is_done()) {
                deadline.set(Clock::now() + options.client_body_timeout);
                auto [read_body_ec, n] =
                    co_await http::async_read_some(socket, buffer, parser, tuple_awaitable);
                at_home();
                body_ec = read_body_ec;
            }
            if (body_ec == http::error::body_limit) {
                co_await reject(413, "413 Content Too Large\n");
                break;
            }
            if (body_ec) {
                const std::string why = "400 Bad Request: " + body_ec.message() + "\n";
                if (!is_quiet_end(body_ec)) co_await reject(400, why);
                break;
            }
        }
        const Request& request = parser.get();
        if (handler_.wants_tunnel(request)) {
            // The connection is the tunnel's from here, and ends with it; the tunnel bounds its
            // own waits.
            deadline.set(Clock::time_point::max());
            stats_.requests.fetch_add(1, std::memory_order_relaxed);
            auto upgrading = serve_upgrade(stream, buffer, options, request, connection->context,
                                           handler_, tunnels_, connection->tunnel, stopping_);
            const UpgradeServed served = co_await std::move(upgrading);
            log(served.status, Written{{}, served.bytes},
                served.complete ? served.bytes : served.bytes + 1, served.route, served.body_bytes,
                served.upstream ? &*served.upstream : nullptr);
            break;
        }
        stats_.requests.fetch_add(1, std::memory_order_relaxed);
        Waiter<Stream> waiter{connection, buffer.size() != 0};
        auto serving = serve_request(handler_, settings, request, connection->context, waiter);
        std::optional<Answer> served = co_await std::move(serving);
        if (!served) {
            // Nobody to answer: the connection goes, and with it its place in the stats.
            log(0, Written{}, 0, Route::left, 0, nullptr);
            break;
        }
        Answer answer = std::move(*served);
        at_home();
        // The write bounds each of its waits itself (answer/answer_writer.hpp).
        deadline.set(Clock::time_point::max());
        const bool keep_alive = request.keep_alive() && !stopping_.load();

        // Written as it arrives when the body still streams in (answer/answer_writer.hpp).
        const std::string route_line =
            options.route_header.empty()
                ? std::string()
                : options.route_header + ": " + std::string(route_name(answer.route)) + "\r\n";
        auto writing = write_response(stream, *answer.response, request.version(), keep_alive,
                                      options.client_send_timeout, route_line);
        const AnswerWritten written = co_await std::move(writing);
        if (written.ec) clean_end = false;
        log(answer.response->status(), Written{written.ec, written.bytes},
            written.complete ? written.bytes : written.bytes + 1, answer.route, written.body_bytes,
            answer.upstream ? &*answer.upstream : nullptr);
        at_home();
        if (written.ec || !written.complete || !written.keep_alive) break;
    }
    deadline.stop();
    if constexpr (kIsTls<Stream>) {
        // A graceful end says so: a client can then tell it from a cut (bounded by the send
        // time-out, and skipped when writing already failed).
        if (clean_end) {
            auto closing = send_close_notify(stream, settings->client_send_timeout);
            co_await std::move(closing);
        }
    }
    error_code ignored;
    raw_socket(stream).shutdown(tcp::socket::shutdown_send, ignored);
    tcp_layer(stream).close();
}

asio::awaitable<std::optional<std::string_view>> Server::open_tls(
    Connection<TlsClientStream>& connection) {
    const auto timeout = settings_.current()->tls_handshake_timeout;
    auto handshaking = handshake_within(connection.stream, asio::ssl::stream_base::server, timeout);
    const error_code ec = co_await std::move(handshaking);
    if (ec) {
        // A slow or broken hello costs its own connection only; the counts show how many.
        auto& counter = ec == asio::error::timed_out ? stats_.tls_handshake_timeouts
                                                     : stats_.tls_handshake_failures;
        counter.fetch_add(1, std::memory_order_relaxed);
        co_return std::nullopt;
    }
    stats_.tls_handshakes.fetch_add(1, std::memory_order_relaxed);
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(connection.stream.native_handle(), &name, &length);
    // No ALPN from the client: HTTP/1.1, which every TLS client speaks.
    if (length == 0) co_return std::string_view("http/1.1");
    co_return std::string_view(reinterpret_cast<const char*>(name), length);
}

asio::awaitable<void> Server::serve_http2(std::shared_ptr<Connection<TlsClientStream>> connection) {
    // The HTTP/2 session has the connection from here to its end, and bounds its own waits.
    connection->idle = false;
    connection->deadline.set(Clock::time_point::max());
    auto serving =
        serve_h2(connection->stream, {}, H2Services{handler_, stats_, log_, settings_, stopping_},
                 connection->context);
    co_await std::move(serving);
}

}  // namespace inflight::proxy
