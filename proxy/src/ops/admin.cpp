/*
 * Serves the counters and health checks over plain HTTP, one coroutine per connection. `listener_`
 * hands each socket to `accept`, which spawns `session`; that reads one request, chooses an answer
 * by method and path, writes it and closes. `connections_` ties the sessions to `shutdown`, which
 * can thus cancel those still waiting on the network. The stats, access log and readiness are held
 * by reference and must outlive this object, and metric sources have to be added before `start`,
 * since sessions read that list without a lock.
 */
#include "ops/admin.hpp"

#include "http/http_date.hpp"
#include "ops/error_log.hpp"
#include "ops/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <exception>
#include <string>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so `session`
// can choose an answer by the kind of error.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A scraper asks and reads at once; one that does not is let go.
constexpr std::chrono::seconds kExchangeTimeout{5};
// A longer header ends the read with `header_limit`, which `session` answers with 431.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

}  // namespace

// Shared between the running `session` and a cancel posted by `shutdown`, so the stream lives
// until both are done with it.
struct Admin::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
};

Admin::Admin(asio::io_context& ioc, const Stats& stats, const AccessLog& access_log,
             const Readiness& readiness, std::string version)
    : stats_(stats),
      access_log_(access_log),
      readiness_(readiness),
      version_(std::move(version)),
      listener_(ioc) {
}

tcp::endpoint Admin::listen(const tcp::endpoint& where) {
    return listener_.listen(where);
}

void Admin::start() {
    // The handler captures `this`, so the object has to outlive the listener's accepting.
    listener_.start([this](tcp::socket socket) { accept(std::move(socket)); });
}

void Admin::shutdown() {
    // The listener goes first, so that fewer sockets arrive while the open ones are being ended.
    listener_.close();
    connections_.close([](std::shared_ptr<Connection> connection) {
        // A stream may not be touched from two threads at once, so the cancel runs on the stream's
        // own executor. A pending read or write then completes with an error and `session` runs to
        // its end.
        asio::post(connection->stream.get_executor(),
                   [connection] { connection->stream.cancel(); });
    });
}

void Admin::accept(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Fetched in a statement of its own: within the call below, the move into `session` could be
    // evaluated first and leave `connection` null.
    auto executor = connection->stream.get_executor();
    // The handler also runs after a normal end, with a null exception, which `log_exception`
    // ignores.
    asio::co_spawn(executor, session(std::move(connection)),
                   [](std::exception_ptr e) { log_exception("admin connection", e); });
}

asio::awaitable<void> Admin::session(std::shared_ptr<Connection> connection) {
    const auto entry = connections_.enter(connection);
    if (!entry) co_return;  // accepted as the proxy began to stop

    auto& stream = connection->stream;
    beast::flat_buffer buffer;
    // With an empty body type, a request that carries a body fails with `unexpected_body`,
    // answered with 400 below.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Has to be set before the read it limits; on expiry the read completes with an error and the
    // connection is dropped unanswered.
    stream.expires_after(kExchangeTimeout);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);

    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::date, format_http_date(std::chrono::floor<std::chrono::seconds>(
                                        std::chrono::system_clock::now())));
    auto text = [&](http::status status, std::string body) {
        response.result(status);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::move(body);
    };
    bool head = false;
    // The two errors that deserve an answer are tested before the general case, which would
    // swallow them.
    if (read_ec == http::error::header_limit) {
        text(http::status::request_header_fields_too_large,
             "431 Request Header Fields Too Large\n");
    } else if (read_ec == http::error::unexpected_body) {
        text(http::status::bad_request, "400 Bad Request: a request here has no body\n");
    } else if (read_ec) {
        co_return;  // closed, reset, timed out or unreadable: nobody to answer
    } else {
        const auto& request = parser.get();
        std::string_view target = request.target();
        // Drops the query: "/stats?x=1" becomes "/stats". Without a question mark find gives npos
        // and the whole target is kept.
        target = target.substr(0, target.find('?'));
        head = request.method() == http::verb::head;
        // The method is judged before the path, so a POST to an unknown path gets 405, not 404.
        if (request.method() != http::verb::get && !head) {
            text(http::status::method_not_allowed, "405 Method Not Allowed: GET or HEAD\n");
            response.set(http::field::allow, "GET, HEAD");
        } else if (target == "/stats") {
            // The status is not set here or for /metrics: a new response starts as 200.
            response.set(http::field::content_type, "application/json");
            response.body() = stats_.to_json();
        } else if (target == "/metrics") {
            response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response.body() = prometheus_text(
                stats_, LogCounts{access_log_.dropped(), error_log_dropped()}, version_);
            // Each source's text is appended as it comes, so it has to end with its own newline.
            for (const auto& source : metric_sources_) response.body() += source();
        } else if (target == "/healthz") {
            text(http::status::ok, "ok\n");
        } else if (target == "/readyz") {
            const std::string why = readiness_.why_not(std::chrono::steady_clock::now());
            if (why.empty())
                text(http::status::ok, "ready\n");
            else
                text(http::status::service_unavailable, "503 Service Unavailable: " + why + "\n");
        } else {
            text(http::status::not_found,
                 "404 Not Found: the admin listener serves /stats, /metrics, /healthz and "
                 "/readyz\n");
        }
    }
    // Sets Content-Length from the body and so must come before the clearing for HEAD: /healthz
    // gives 3, for "ok" and its newline.
    response.prepare_payload();
    if (head) response.body().clear();  // the length a GET would get, and no body
    // Starts the time-out afresh, so the write does not get only what the read left over.
    stream.expires_after(kExchangeTimeout);
    // A failed write ends the connection as a finished one does.
    (void)co_await http::async_write(stream, response, tuple_awaitable);
    error_code ignored;
    // Signals the end of the answer to the client before the socket is closed; an error means the
    // peer is already gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace inflight::proxy
