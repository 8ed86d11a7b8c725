#pragma once

#include "client/connection_set.hpp"
#include "client/listener.hpp"
#include "client/tunnel_slots.hpp"
#include "config/settings_source.hpp"
#include "handler/handler.hpp"
#include "ops/access_log.hpp"
#include "ops/stats.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace inflight::proxy {

/// Accepts client connections and runs one session per connection on its own strand: read a
/// request, answer it through the handler, repeat while the client keeps the connection alive.
///
/// A request's head passes the rules of `http/request_checks.hpp` before the handler sees it; a
/// refused one is answered and its connection closed. The handler gets the target in origin-form
/// and no `Expect`: the proxy sends `100 Continue` itself. Waiting for a request's first byte is
/// bounded by the idle time-out, the rest of the request by the client time-out. Each request
/// reads the settings that were current when the connection began to wait for it.
///
/// `shutdown()` stops accepting and lets every request already read finish; each answer from
/// then on says `Connection: close`. A connection waiting for a request is given `kDrainGrace`
/// for one that may already be on its way (a client that sent it as the drain began must not
/// find its connection closed under it), then closed. The io_context then runs out of work.
///
/// A WebSocket handshake makes its connection a tunnel to the origin
/// (`client/upgrade_session.hpp`), at most `--max-tunnels` at once; the drain closes every
/// tunnel at once.
class Server {
public:
    /// How long a connection that waits for a request is kept open once the drain begins.
    static constexpr std::chrono::milliseconds kDrainGrace{1000};

    Server(boost::asio::io_context& ioc, const SettingsSource& settings, Handler& handler,
           Stats& stats, const AccessLog& log);

    /// Binds and listens; returns the bound address (the port chosen when 0 was asked).
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    /// Listens on an inherited socket instead (see `Listener::adopt`).
    boost::asio::ip::tcp::endpoint adopt(int fd);
    /// Moves to another address once started: the new socket accepts before the old one closes.
    /// Throws boost::system::system_error, and keeps the old socket, when the bind fails.
    boost::asio::ip::tcp::endpoint relisten(const boost::asio::ip::tcp::endpoint& where);
    /// Starts accepting; the work runs on the io_context.
    void start();
    /// Safe from any thread, more than once.
    void shutdown();

private:
    struct Connection;

    void accept(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);

    boost::asio::io_context& ioc_;
    const SettingsSource& settings_;
    Handler& handler_;
    Stats& stats_;
    const AccessLog& log_;
    std::mutex listeners_mutex_;
    std::unique_ptr<Listener> listener_;  // guarded by listeners_mutex_ once started
    // Listeners replaced by `relisten`, kept until the server goes since their accept loops may
    // still be winding down; guarded by listeners_mutex_.
    std::vector<std::unique_ptr<Listener>> retired_;
    std::atomic<bool> stopping_{false};
    TunnelSlots tunnels_;
    ConnectionSet<Connection> connections_;
};

}  // namespace inflight::proxy
