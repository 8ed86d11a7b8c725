/*
 * Accepts TCP connections and serves the HTTP requests on each in turn, with one coroutine and one
 * strand per connection. `listen` must open the acceptor before `start` spawns `accept_loop`,
 * which ends at once on a closed one. Each accepted socket gets a `session` that reads a request,
 * awaits the handler, writes and logs the answer, and repeats until the client, an error or a
 * shutdown ends it. Sessions and `shutdown` meet in `stopping_` and in `connections_`, a table of
 * weak pointers under `mutex_`.
 */
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Exceptions must not escape into io_context::run, where they would end the thread.
void report_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "inflight-proxy: session ended by an exception: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "inflight-proxy: session ended by an exception\n");
    }
}

// The end of a connection the client chose, not an error to answer.
bool is_quiet_end(const error_code& ec) {
    // `operation_aborted` is what a waiting read gets when `shutdown` cancels it, and `timeout`
    // what it gets when the stream's clock runs out.
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

}  // namespace

struct Server::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
        error_code ec;
        auto ep = stream.socket().remote_endpoint(ec);
        peer = ec ? "-" : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::tcp_stream stream;
    std::string peer;
    bool idle = true;  // waiting for a request; touched only on the connection's strand
};

Server::Server(asio::io_context& ioc, const Options& options, Handler& handler, Stats& stats,
               const AccessLog& log)
    : ioc_(ioc),
      options_(options),
      handler_(handler),
      stats_(stats),
      log_(log),
      acceptor_(asio::make_strand(ioc)) {
}

// Throws if the address cannot be opened or bound. With port 0 the system picks a port, and the
// returned endpoint carries the real one.
tcp::endpoint Server::listen(const tcp::endpoint& where) {
    acceptor_.open(where.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), report_exception);
}

void Server::shutdown() {
    // Set before the table is read: a session that registers too late to be found there sees the
    // flag at the top of its loop.
    if (stopping_.exchange(true)) return;
    asio::post(acceptor_.get_executor(), [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : connections_) {
        auto connection = weak.lock();
        if (!connection) continue;
        // Only a connection waiting for a request is closed; one with a request in hand sees
        // `stopping_` once it has answered.
        asio::post(connection->stream.get_executor(), [connection] {
            // `idle` is tested on the connection's strand, so the session cannot move from waiting
            // to answering between the test and the cancel.
            if (connection->idle) connection->stream.cancel();
        });
    }
}

asio::awaitable<void> Server::accept_loop() {
    for (;;) {
        auto [ec, socket] =
            co_await acceptor_.async_accept(asio::make_strand(ioc_), tuple_awaitable);
        // A close during the pause below shows up as a closed acceptor, not as an aborted accept,
        // so both are tested.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors, most likely: give the sessions a moment to close some.
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
            // Accepting again at once would spin while the error lasts; 50 ms allows about 20
            // tries a second.
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        // Taken first, because the next line moves `connection` away and the order in which a
        // call's arguments are evaluated is not fixed.
        auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, session(std::move(connection)), report_exception);
    }
}

asio::awaitable<void> Server::session(std::shared_ptr<Connection> connection) {
    auto& stream = connection->stream;
    stats_.open_connections.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        connections_.emplace(connection.get(), connection);
    }
    // Undoes the registration however the coroutine ends, by exception too. It is destroyed before
    // the `connection` parameter, so the raw pointer used as key is erased before its address can
    // be reused.
    struct Leave {
        Server& server;
        Connection* connection;
        ~Leave() {
            std::lock_guard lock(server.mutex_);
            server.connections_.erase(connection);
            server.stats_.open_connections.fetch_sub(1, std::memory_order_relaxed);
        }
    } leave{*this, connection.get()};

    // Outlives the single request: bytes of a pipelined next request that were read along with
    // this one stay here for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        connection->idle = true;
        // Catches a shutdown that came while the last answer was being prepared or written, when
        // the connection was not idle and so was not cancelled.
        if (stopping_.load()) break;
        http::request_parser<http::string_body> parser;
        // Clamped, since a plain cast wraps: 5 GiB would become a limit of 1 GiB instead of
        // 4294967295 bytes.
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
        parser.body_limit(options_.max_body_bytes);

        // One clock covers both the wait for a request and the arrival of its whole header.
        stream.expires_after(options_.idle_timeout);
        auto [read_ec, header_bytes] =
            co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        connection->idle = false;
        const auto started = std::chrono::steady_clock::now();

        // Answers bad input once and closes: what follows it on the connection is unreadable.
        auto reject = [&](unsigned status, std::string_view body) -> asio::awaitable<void> {
            auto res = make_text_response(status, 11, std::string(body));
            res.keep_alive(false);
            stream.expires_after(options_.client_timeout);
            co_await http::async_write(stream, res, tuple_awaitable);
            const auto& req = parser.get();
            log_.write(connection->peer, parser.got_some() ? req.method_string() : "-",
                       parser.got_some() ? req.target() : "-", status, res.body().size(),
                       std::chrono::steady_clock::now() - started, Route::rejected);
        };

        if (read_ec) {
            if (read_ec == http::error::header_limit) {
                co_await reject(431, "431 Request Header Fields Too Large\n");
            } else if (read_ec == http::error::body_limit) {
                // A declared length over the limit is refused before any of the body is read.
                co_await reject(413, "413 Content Too Large\n");
            } else if (!is_quiet_end(read_ec)) {
                const std::string why = "400 Bad Request: " + read_ec.message() + "\n";
                co_await reject(400, why);
            }
            break;
        }

        const auto method = parser.get().method();
        // `Content-Length: 0` counts as no body, so a GET that sends it is still served.
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        if ((method == http::verb::get || method == http::verb::head) && has_body) {
            // A body cannot select a response that is shared, and leaving it unread would
            // desynchronise the connection.
            co_await reject(400, "400 Bad Request: a GET or HEAD request carries no body\n");
            break;
        }
        if (!parser.is_done()) {
            stream.expires_after(options_.client_timeout);
            auto [body_ec, body_bytes] =
                co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            // A chunked body declares no length, so it is found too large only while being read.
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
        // The upstream time-out bounds the wait for the answer; the client's clock is off.
        stream.expires_never();

        auto request = parser.release();
        auto handling = handler_.handle(request);
        Answer answer = co_await std::move(handling);
        // Decided before the write, so that the answer's own header tells the client whether the
        // connection stays open.
        const bool keep_alive = request.keep_alive() && !stopping_.load();
        answer.response.keep_alive(keep_alive);

        stream.expires_after(options_.client_timeout);
        auto [write_ec, written] =
            co_await http::async_write(stream, answer.response, tuple_awaitable);
        // Logged even when the write failed, with the size of the whole body rather than the bytes
        // sent.
        log_.write(connection->peer, request.method_string(), request.target(),
                   answer.response.result_int(), answer.response.body().size(),
                   std::chrono::steady_clock::now() - started, answer.route);
        if (write_ec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace inflight::proxy
