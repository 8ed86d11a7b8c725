#pragma once

#include "client/connection_set.hpp"
#include "client/listener.hpp"
#include "handler/handler.hpp"
#include "ops/access_log.hpp"
#include "ops/options.hpp"
#include "ops/stats.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

namespace inflight::proxy {

/// Accepts client connections and runs one session per connection on its own strand: read a
/// request, answer it through the handler, repeat while the client keeps the connection alive.
///
/// A request's head passes the rules of `http/request_checks.hpp` before the handler sees it; a
/// refused one is answered and its connection closed. The handler gets the target in origin-form
/// and no `Expect`: the proxy sends `100 Continue` itself. Waiting for a request's first byte is
/// bounded by the idle time-out, the rest of the request by the client time-out.
///
/// `shutdown()` stops accepting, closes the connections that wait for a request, and lets every
/// request already read finish; the io_context then runs out of work.
class Server {
public:
    Server(boost::asio::io_context& ioc, const Options& options, Handler& handler, Stats& stats,
           const AccessLog& log);

    /// Binds and listens; returns the bound address (the port chosen when 0 was asked).
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    /// Starts accepting; the work runs on the io_context.
    void start();
    /// Safe from any thread, more than once.
    void shutdown();

private:
    struct Connection;

    void accept(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);

    const Options& options_;
    Handler& handler_;
    Stats& stats_;
    const AccessLog& log_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    ConnectionSet<Connection> connections_;
};

}  // namespace inflight::proxy
