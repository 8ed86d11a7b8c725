/*
 * Puts one acceptor into the listening state, by binding an address or taking over an inherited
 * descriptor, then runs a coroutine that passes accepted sockets to a callback. `listen` or
 * `adopt` must come before `start`. The coroutine and the posted close both run on the acceptor's
 * executor and use this object, so it must outlive them.
 */
#include "client/listener.hpp"

#include "ops/error_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace inflight::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

Listener::Listener(asio::io_context& ioc) : ioc_(ioc), acceptor_(ioc) {
}

tcp::endpoint Listener::listen(const tcp::endpoint& where) {
    acceptor_.open(where.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Set before `bind`, which is when the kernel checks the address for conflicts.
    acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

tcp::endpoint Listener::adopt(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        throw boost::system::system_error(errno, boost::system::system_category());
    // `getsockopt` writes the result's size back into `length`, so it is set afresh for each call.
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
        type != SOCK_STREAM || !listening)
        throw boost::system::system_error(asio::error::not_socket);
    sockaddr_storage address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw boost::system::system_error(errno, boost::system::system_category());
    // A listening Unix-domain stream socket passes the checks above and is turned away here.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        throw boost::system::system_error(asio::error::address_family_not_supported);
    // From here the acceptor owns `fd` and closes it; when a check above throws, `fd` is still the
    // caller's.
    acceptor_.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd);
    return acceptor_.local_endpoint();
}

void Listener::start(OnAccept on_accept) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(std::move(on_accept)),
                   [](std::exception_ptr e) { log_exception("accepting", e); });
}

void Listener::close() {
    // Posted because the acceptor is not thread-safe; closing it again does nothing.
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
}

asio::awaitable<void> Listener::accept_loop(OnAccept on_accept) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(ioc_, tuple_awaitable);
        // A connection accepted as the listener closes is handed on all the same: dropped here,
        // its client's request would be lost, or answered with a reset.
        if (!ec) {
            on_accept(std::move(socket));
            continue;
        }
        // Closing aborts a pending accept; if it happens during the pause below, the next accept
        // fails with another error and `is_open` ends the loop.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(tuple_awaitable);
    }
}

}  // namespace inflight::proxy
