/*
 * Accepts TCP connections in one coroutine and passes each socket to a callback. listen must come
 * before start, since the loop ends at once on an acceptor that is not open. The loop and close
 * both run on the acceptor's strand, so they never touch it together.
 */
#include "client/listener.hpp"

#include "ops/error_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace inflight::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

Listener::Listener(asio::io_context& ioc) : ioc_(ioc), acceptor_(asio::make_strand(ioc)) {
}

tcp::endpoint Listener::listen(const tcp::endpoint& where) {
    acceptor_.open(where.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

void Listener::start(OnAccept on_accept) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(std::move(on_accept)),
                   [](std::exception_ptr e) { log_exception("accepting", e); });
}

// The posted work uses this, so the listener must live until it has run.
void Listener::close() {
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
}

asio::awaitable<void> Listener::accept_loop(OnAccept on_accept) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] =
            co_await acceptor_.async_accept(asio::make_strand(ioc_), tuple_awaitable);
        // The second test catches a close that came during the pause below, when no accept was
        // pending to be aborted.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        on_accept(std::move(socket));
    }
}

}  // namespace inflight::proxy
