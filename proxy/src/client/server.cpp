#include "client/server.hpp"

#include "answer/answer_writer.hpp"
#include "client/upgrade_session.hpp"
#include "http/request_checks.hpp"
#include "ops/error_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kClientDeadlineBody =
    "504 Gateway Timeout: no answer within the client time-out\n";

// The proxy meets a client's `Expect: 100-continue` itself, once the head has passed every check.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the wait for a request's first byte reads at most; the parse reads the rest.
constexpr std::size_t kFirstRead = 512;

// "400 Bad Request: why\n", the body of a refusal.
std::string refusal_text(const Refusal& refusal) {
    std::string text = std::to_string(refusal.status);
    text += ' ';
    text += http::obsolete_reason(static_cast<http::status>(refusal.status));
    text += ": ";
    text += refusal.why;
    text += '\n';
    return text;
}

// The end of a connection the client chose, not an error to answer.
bool is_quiet_end(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

// How the watch on a waiting client's connection ended.
enum class ClientWatch {
    left,       // the client closed or reset its connection
    sent_more,  // bytes of a further request arrived; they wait in the buffer for their parse
    stopped,    // the wait ended otherwise, and the watch was cancelled
};

// Watches a client's connection while its request waits for an answer, so that a client that
// goes away is noticed at once rather than when its answer is written. It reads, so that the
// end of the stream is seen, but what it reads goes into the connection's buffer, where the
// next request's parse finds it; then it stops, since a client that sends is still there. A
// read costs one receive that finds nothing (Asio tries it at once); a readiness wait would cost
// a system call to re-arm the descriptor and, with bytes of a pipelined request in the socket,
// would fire again at once.
struct HangupWatch {
    static constexpr std::size_t kReadSize = 512;  // what a parse would read at least anyway

    tcp::socket& socket;
    beast::flat_buffer& buffer;

    template <class Self>
    void operator()(Self& self) {
        socket.async_read_some(buffer.prepare(kReadSize), std::move(self));
    }

    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t n) {
        buffer.commit(n);
        if (n > 0) return self.complete(ClientWatch::sent_more);
        if (ec == asio::error::operation_aborted) return self.complete(ClientWatch::stopped);
        // The end of the stream, a reset or any other failure: the client cannot be answered.
        self.complete(ClientWatch::left);
    }
};

// Completes with `void(ClientWatch)`; cancelled through the token's slot.
template <class Token>
auto async_watch_hangup(tcp::socket& socket, beast::flat_buffer& buffer, Token&& token) {
    return asio::async_compose<Token, void(ClientWatch)>(HangupWatch{socket, buffer}, token,
                                                         socket);
}

// Ends the race of a coalesced wait when the answer arrives, the client's deadline passes or
// the client leaves; a watch that read bytes of a further request leaves the others running.
struct UntilAnswered {
    asio::cancellation_type operator()(const std::exception_ptr&, const FetchOutcome&) const {
        return asio::cancellation_type::terminal;
    }
    asio::cancellation_type operator()(const error_code& deadline) const {
        return deadline ? asio::cancellation_type::none : asio::cancellation_type::terminal;
    }
    asio::cancellation_type operator()(ClientWatch watch) const {
        return watch == ClientWatch::left ? asio::cancellation_type::terminal
                                          : asio::cancellation_type::none;
    }
};

// What a write put on the socket: its error, and the bytes that went before it.
struct Written {
    error_code ec;
    std::size_t bytes = 0;
};

// Sends as much of `buffers` as the socket takes now, without waiting: as a rule all of it, with
// no round through the event loop. A full socket is no error here.
std::size_t send_now(tcp::socket& socket, const PreparedResponse::Buffers& buffers,
                     error_code& ec) {
    const std::size_t sent = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return sent;
}

// Writes what a first, non-blocking send left over: a client that reads slowly, or a body
// larger than the socket's buffer. Bounded by the client time-out.
asio::awaitable<Written> write_rest(beast::tcp_stream& stream, PreparedResponse::Buffers buffers,
                                    std::size_t sent, std::chrono::milliseconds timeout) {
    beast::buffers_suffix<PreparedResponse::Buffers> rest(buffers);
    rest.consume(sent);
    stream.expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(stream, rest, tuple_awaitable);
    co_return Written{ec, sent + n};
}

// Writes one answer: at once where the socket has room, as a rule all of it; the rest, if any,
// asynchronously within the client time-out.
asio::awaitable<Written> write_answer(beast::tcp_stream& stream, PreparedResponse::Buffers buffers,
                                      std::chrono::milliseconds timeout) {
    error_code ec;
    const std::size_t sent = send_now(stream.socket(), buffers, ec);
    if (!ec && sent < asio::buffer_size(buffers))
        co_return co_await write_rest(stream, buffers, sent, timeout);
    co_return Written{ec, sent};
}

}  // namespace

struct Server::Connection {
    Connection(tcp::socket socket, bool with_peer)
        : stream(std::move(socket)), deadline(stream.get_executor()) {
        error_code ec;
        auto& s = stream.socket();
        // A response goes out in one write, so Nagle's algorithm could only delay its tail.
        s.set_option(tcp::no_delay(true), ec);
        // Lets a response be written at once, without a round through the event loop, when the
        // socket has room for it (see write_answer).
        s.non_blocking(true, ec);
        (void)with_peer;  // X-Forwarded-For needs the peer whether the log is on or not
        auto ep = s.remote_endpoint(ec);
        context.peer = ec ? "-" : ep.address().to_string();
        if (!ec) context.peer_address = ep.address();
    }
    beast::tcp_stream stream;
    asio::steady_timer deadline;  // bounds the wait for a coalesced answer
    RequestContext context;       // the client's address, for X-Forwarded-For and the log
    // Touched only on the connection's strand:
    bool idle = true;    // waiting for a request
    bool grace = false;  // that wait is the drain's grace already, which the drain leaves alone
    Tunnel* tunnel = nullptr;  // while the connection is spliced to the origin
};

Server::Server(asio::io_context& ioc, const SettingsSource& settings, Handler& handler,
               Stats& stats, const AccessLog& log)
    : ioc_(ioc),
      settings_(settings),
      handler_(handler),
      stats_(stats),
      log_(log),
      listener_(std::make_unique<Listener>(ioc)),
      tunnels_(stats) {
}

tcp::endpoint Server::listen(const tcp::endpoint& where) {
    return listener_->listen(where);
}

tcp::endpoint Server::adopt(int fd) {
    return listener_->adopt(fd);
}

void Server::start() {
    listener_->start([this](tcp::socket socket) { accept(std::move(socket)); });
}

tcp::endpoint Server::relisten(const tcp::endpoint& where) {
    auto next = std::make_unique<Listener>(ioc_);
    const tcp::endpoint bound = next->listen(where);
    std::lock_guard lock(listeners_mutex_);
    // A drain that began meanwhile closed the old one, and the new one must not accept either.
    if (stopping_.load()) return bound;
    next->start([this](tcp::socket socket) { accept(std::move(socket)); });
    listener_->close();
    retired_.push_back(std::exchange(listener_, std::move(next)));
    return bound;
}

void Server::shutdown() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lock(listeners_mutex_);
        listener_->close();
    }
    connections_.close([](std::shared_ptr<Connection> connection) {
        // Only the wait of a connection for a request is cut short, to be given the drain's
        // grace instead; one with a request in hand sees `stopping_` once it has answered.
        asio::post(connection->stream.get_executor(), [connection] {
            if (connection->idle && !connection->grace) connection->stream.cancel();
            if (connection->tunnel) connection->tunnel->close();
        });
    });
}

void Server::accept(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), log_.enabled());
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, session(std::move(connection)),
                   [](std::exception_ptr e) { log_exception("session", e); });
}

asio::awaitable<void> Server::session(std::shared_ptr<Connection> connection) {
    auto& stream = connection->stream;
    // Accepted as the drain began, a connection is not entered, and gets the grace at once.
    const auto entry = connections_.enter(connection);
    stats_.open_connections.fetch_add(1, std::memory_order_relaxed);
    struct Uncount {
        Stats& stats;
        ~Uncount() { stats.open_connections.fetch_sub(1, std::memory_order_relaxed); }
    } uncount{stats_};

    auto& socket = stream.socket();
    beast::flat_buffer buffer;
    // The settings this connection's next request reads; refreshed before each request.
    std::shared_ptr<const Settings> settings;
    std::uint64_t settings_seen = 0;
    for (;;) {
        connection->idle = true;
        settings_.refresh(settings, settings_seen);
        const Settings& options = *settings;
        // Only the wait for a request's first byte is idle time; from that byte on, the whole
        // request, head and body, must arrive within the client time-out. Once the drain has
        // begun, the wait is the grace (an answer written since then said `Connection: close`).
        if (buffer.size() == 0) {
            const bool draining = stopping_.load();
            connection->grace = draining;
            stream.expires_after(draining ? std::min(kDrainGrace, options.idle_timeout)
                                          : options.idle_timeout);
            auto [first_ec, n] =
                co_await stream.async_read_some(buffer.prepare(kFirstRead), tuple_awaitable);
            buffer.commit(n);
            // The drain cut the wait short: wait the grace for a request already on its way.
            if (first_ec == asio::error::operation_aborted && !draining && n == 0 &&
                stopping_.load())
                continue;
            if (first_ec) break;
        }
        connection->idle = false;
        const auto started = std::chrono::steady_clock::now();
        stream.expires_after(options.client_header_timeout);

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        parser.body_limit(options.max_body_bytes);
        auto [read_ec, header_bytes] =
            co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);

        std::size_t interim_bytes = 0;  // a 100 Continue sent before the answer
        // `total` is what the answer came to; less than that was written when it was cut short.
        auto log = [&](unsigned status, const Written& written, std::size_t total, Route route,
                       std::size_t body_bytes, const UpstreamExchange* upstream) {
            const auto took = std::chrono::steady_clock::now() - started;
            const bool complete = !written.ec && written.bytes == total;
            const std::size_t bytes = interim_bytes + written.bytes;
            stats_.record_answer(route, status, bytes, took);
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
            const auto buffers = response->buffers(11, false);
            const Written written =
                co_await write_answer(stream, buffers, options.client_send_timeout);
            const std::size_t head = asio::buffer_size(buffers) - response->body_size();
            log(status, written, asio::buffer_size(buffers), Route::rejected,
                written.bytes > head ? written.bytes - head : 0, nullptr);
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
                // Within the request's deadline, which still runs.
                auto [continue_ec, n] =
                    co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
                interim_bytes = n;
                if (continue_ec) break;
            }
            // Each read of the body has its own time: a slow but steady upload is read whole.
            error_code body_ec;
            while (!body_ec && !parser.is_done()) {
                stream.expires_after(options.client_body_timeout);
                auto [read_body_ec, n] =
                    co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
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
        // The deadline below bounds the wait for the answer; the stream's clock is off.
        stream.expires_never();

        const Request& request = parser.get();
        if (handler_.wants_tunnel(request)) {
            // The connection is the tunnel's from here, and ends with it.
            stats_.requests.fetch_add(1, std::memory_order_relaxed);
            auto upgrading = serve_upgrade(stream, buffer, options, request, connection->context,
                                           handler_, tunnels_, connection->tunnel, stopping_);
            const UpgradeServed served = co_await std::move(upgrading);
            log(served.status, Written{{}, served.bytes},
                served.complete ? served.bytes : served.bytes + 1, served.route, served.body_bytes,
                served.upstream ? &*served.upstream : nullptr);
            break;
        }
        Answer answer;
        stats_.requests.fetch_add(1, std::memory_order_relaxed);
        if (auto local = handler_.answer_here(options, request)) {
            answer = std::move(*local);
        } else if (!handler_.is_coalescible(options, request)) {
            auto passing = handler_.pass_through(options, request, connection->context);
            answer = co_await std::move(passing);
        } else if (auto remembered =
                       handler_.remembered_unshared(options, request, connection->context)) {
            // Its answers go to one client each: waiting on another's fetch would only delay it.
            auto passing = handler_.pass_remembered(options, request, connection->context,
                                                    std::move(*remembered));
            answer = co_await std::move(passing);
        } else {
            // The wait races the client's deadline and the client's leaving: whichever ends
            // first cancels the others, and the fetch goes on for its other clients.
            bool fetched = false;
            connection->deadline.expires_after(options.client_timeout);
            auto group = asio::experimental::make_parallel_group(
                handler_.async_coalesce(settings, request, connection->context, fetched,
                                        asio::bind_executor(stream.get_executor(), asio::deferred)),
                connection->deadline.async_wait(asio::deferred),
                async_watch_hangup(socket, buffer, asio::deferred));
            auto waiting = group.async_wait(UntilAnswered{}, asio::use_awaitable);
            auto [order, error, outcome, deadline_ec, watch] = co_await std::move(waiting);
            const Route route = fetched ? Route::fetched : Route::joined;
            // The operation that ended the race: the map call, the deadline (unless it was
            // cancelled) or the watch (when the client left; a watch that read a further
            // request ended nothing).
            std::size_t winner = 0;
            for (std::size_t i : order) {
                if (i == 0 || (i == 1 && !deadline_ec) || (i == 2 && watch == ClientWatch::left)) {
                    winner = i;
                    break;
                }
            }
            if (winner == 2) {
                // Nobody to answer: the connection goes, and with it its place in the stats.
                log(0, Written{}, 0, Route::left, 0, nullptr);
                break;
            }
            if (winner == 1) {
                answer = Answer{make_text_response(504, std::string(kClientDeadlineBody)), route};
            } else if (auto delivered =
                           handler_.deliver(options, request, connection->context, route,
                                            std::move(error), std::move(outcome))) {
                answer = std::move(*delivered);
            } else {
                // Not this client's to share (private, or another Vary): it goes alone, within
                // what is left of its time.
                auto alone = handler_.pass_through(options, request, connection->context,
                                                   connection->deadline.expiry());
                answer = co_await std::move(alone);
            }
        }
        const bool keep_alive = request.keep_alive() && !stopping_.load();

        // Written as it arrives when the body still streams in (answer/answer_writer.hpp).
        const std::string route_line =
            options.route_header.empty()
                ? std::string()
                : options.route_header + ": " + std::string(route_name(answer.route)) + "\r\n";
        const AnswerWritten written =
            co_await write_response(stream, *answer.response, request.version(), keep_alive,
                                    options.client_send_timeout, route_line);
        log(answer.response->status(), Written{written.ec, written.bytes},
            written.complete ? written.bytes : written.bytes + 1, answer.route, written.body_bytes,
            answer.upstream ? &*answer.upstream : nullptr);
        if (written.ec || !written.complete || !written.keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace inflight::proxy
