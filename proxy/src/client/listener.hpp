#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/client_stream.hpp"

#include <functional>

namespace inflight::proxy {

/// A listening socket on one event loop that hands each accepted connection, its socket on the
/// same loop, to a callback. An accept that fails, out of descriptors most likely, pauses the
/// loop for a moment instead of spinning, so that open connections can close some. The admin
/// listener is one of these, and the public listener one per loop, all on one address.
class Listener {
public:
    /// The socket is on the listener's loop, and typed with that loop's executor.
    using OnAccept = std::function<void(ClientSocket)>;

    explicit Listener(boost::asio::io_context& ioc);

    /// Binds and listens; returns the bound address (the port chosen when 0 was asked).
    /// The socket is bound with SO_REUSEPORT, so that the other loops' listeners, and a new
    /// process while this one drains, can listen on the same address beside it; the kernel
    /// spreads new connections across them. Throws boost::system::system_error.
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    /// Takes `fd`, a listening TCP socket that the process inherited (socket activation), in
    /// place of `listen`; returns its address. Throws boost::system::system_error when `fd` is
    /// not one.
    boost::asio::ip::tcp::endpoint adopt(int fd);
    /// Starts accepting; `on_accept` runs on the listener's loop, once per connection.
    void start(OnAccept on_accept);
    /// Stops accepting. Any thread, more than once.
    void close();

private:
    boost::asio::awaitable<void> accept_loop(OnAccept on_accept);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace inflight::proxy
