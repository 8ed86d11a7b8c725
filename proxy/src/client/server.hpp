#pragma once

#include "client/connection_set.hpp"
#include "client/deadline.hpp"
#include "client/listener.hpp"
#include "client/tunnel_slots.hpp"
#include "config/settings_source.hpp"
#include "handler/handler.hpp"
#include "net/client_stream.hpp"
#include "net/loops.hpp"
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
#include <optional>
#include <string_view>
#include <vector>

namespace inflight::proxy {

class TlsServerContext;

/// Accepts client connections and runs one session per connection: read a request, answer it
/// through the handler, repeat while the client keeps the connection alive. Each event loop
/// accepts for itself on a listener of its own (all on one address), and a connection's session,
/// the fetch it starts and the origin connection that fetch uses stay on the loop that accepted
/// it.
///
/// A request's head passes the rules of `http/request_checks.hpp` before the handler sees it; a
/// refused one is answered and its connection closed. The handler gets the target in origin-form
/// and no `Expect`: the proxy sends `100 Continue` itself. Waiting for a request's first byte is
/// bounded by the idle time-out, the rest of its head by the header time-out, each read of its
/// body by the body time-out and the wait for its answer by the client time-out: one deadline
/// per connection (`Deadline`), set to the limit of the phase it is in. Each write of the answer
/// waits within the send time-out. Each request reads the settings that were current when the
/// connection began to wait for it.
///
/// `shutdown()` stops accepting and lets every request already read finish; each answer from
/// then on says `Connection: close`. A connection waiting for a request is given `kDrainGrace`
/// for one that may already be on its way (a client that sent it as the drain began must not
/// find its connection closed under it), then closed. The io_context then runs out of work.
///
/// A WebSocket handshake makes its connection a tunnel to the origin
/// (`client/upgrade_session.hpp`), at most `--max-tunnels` at once; the drain closes every
/// tunnel at once.
///
/// A TLS listener, when there is one, accepts on every loop beside the clear one: each of its
/// connections completes its handshake within the handshake time-out on its own loop, then runs
/// the same session over the TLS stream (`net/client_stream.hpp`); its requests say they came
/// over TLS (`RequestContext::tls`). A graceful end sends a close_notify.
class Server {
public:
    /// How long a connection that waits for a request is kept open once the drain begins.
    static constexpr std::chrono::milliseconds kDrainGrace{1000};

    Server(Loops& loops, const SettingsSource& settings, Handler& handler, Stats& stats,
           const AccessLog& log);
    ~Server();

    /// Binds and listens, once per loop; returns the bound address (the port chosen when 0 was
    /// asked, which every loop's listener then shares).
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    /// Listens on an inherited socket instead (see `Listener::adopt`): each loop accepts from it
    /// (a duplicate of it), so that the connections it queues stay in one queue.
    boost::asio::ip::tcp::endpoint adopt(int fd);
    /// Binds and listens for TLS, once per loop, before `start`; `context` has the certificates
    /// until `set_tls` replaces it.
    boost::asio::ip::tcp::endpoint listen_tls(const boost::asio::ip::tcp::endpoint& where,
                                              std::shared_ptr<TlsServerContext> context);
    /// The certificates for TLS connections accepted from now on; open ones keep theirs. Any
    /// thread.
    void set_tls(std::shared_ptr<TlsServerContext> context);
    /// Moves to another address once started: the new socket accepts before the old one closes.
    /// Throws boost::system::system_error, and keeps the old socket, when the bind fails.
    boost::asio::ip::tcp::endpoint relisten(const boost::asio::ip::tcp::endpoint& where);
    /// Starts accepting; the work runs on the loops.
    void start();
    /// Safe from any thread, more than once.
    void shutdown();

private:
    // A client connection over `Stream`, one of the transports of `net/client_stream.hpp`.
    template <class Stream>
    struct Connection;

    // One listener per loop, all on one address.
    using Listeners = std::vector<std::unique_ptr<Listener>>;

    Listeners make_listeners() const;
    void start(Listeners& listeners);
    template <class Stream>
    void accept(ClientSocket socket);
    template <class Stream>
    ConnectionSet<Connection<Stream>>& connections();
    template <class Stream>
    boost::asio::awaitable<void> session(std::shared_ptr<Connection<Stream>> connection);
    // The handshake, within its time-out; the protocol agreed on, or nothing when it failed.
    boost::asio::awaitable<std::optional<std::string_view>> open_tls(
        Connection<TlsClientStream>& connection);
    // Where a TLS connection that agreed on `h2` goes.
    boost::asio::awaitable<void> serve_http2(
        std::shared_ptr<Connection<TlsClientStream>> connection);
    // Starts the connection's wait for readability unless it has one (see the definition).
    template <class Stream>
    static void watch(const std::shared_ptr<Connection<Stream>>& connection);
    // What the wait for readability found (see `watch`).
    template <class Stream>
    static void on_readable(const std::shared_ptr<Connection<Stream>>& connection,
                            const boost::system::error_code& ec);
    // Completes once the connection's wait for readability has ended (at once without one).
    template <class Stream, class Token>
    static auto async_readable(Connection<Stream>& connection, Token&& token);
    // How a connection's client waits for its answer (see `serve_request`): its deadline bounds
    // the wait, and the readiness watch sees the client leave.
    template <class Stream>
    struct Waiter;

    Loops& loops_;
    const SettingsSource& settings_;
    Handler& handler_;
    Stats& stats_;
    const AccessLog& log_;
    std::mutex listeners_mutex_;
    Listeners listeners_;  // guarded by listeners_mutex_ once started
    // Listeners replaced by `relisten`, kept until the server goes since their accept loops may
    // still be winding down; guarded by listeners_mutex_.
    std::vector<Listeners> retired_;
    Listeners tls_listeners_;     // bound by listen_tls; guarded by listeners_mutex_ once started
    bool tls_listening_ = false;  // set before start
    std::mutex tls_mutex_;
    std::shared_ptr<TlsServerContext> tls_;  // for new TLS connections; guarded by tls_mutex_
    std::atomic<bool> stopping_{false};
    TunnelSlots tunnels_;
    ConnectionSet<Connection<PlainClientStream>> connections_;
    ConnectionSet<Connection<TlsClientStream>> tls_connections_;
};

}  // namespace inflight::proxy
