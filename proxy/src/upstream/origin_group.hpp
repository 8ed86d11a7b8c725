#pragma once

#include "ops/origin_health.hpp"
#include "upstream/server_health.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace inflight::proxy {

/// Whether a failed exchange says that the server is unreachable, rather than slow or broken:
/// refused, a connect time-out, or a reset or close before any byte of an answer. Such a failure
/// takes the server out of use for a while, and an idempotent request it failed may go to
/// another server, since nothing of it can have been acted upon in a way that answered.
bool is_server_failure(const ProxyError& error) noexcept;

/// The origin servers behind the proxy: one `UpstreamPool` per server, the choice of a server for
/// each exchange, and the servers' health.
///
/// Each exchange goes to the usable server with the fewest exchanges under way for its weight
/// (`choose_server`). A server failure (`is_server_failure`) takes the server out of use for a
/// back-off that grows with each failure in a row (`ServerHealth`); a group of one server is
/// never taken out that way, so that its one origin is tried by every request as before. A GET,
/// HEAD or other idempotent request without a body that such a failure ended goes once to another
/// server, and whoever waits on it gets that server's answer. With a check path, every server is
/// asked for it each interval, and the checks take it down and bring it back (`ServerHealth`'s
/// rise and fall). Each configured name is resolved at the start and again each resolve interval:
/// each of its addresses is a server; a server that is gone is dropped once its exchanges end.
/// A reload (`update`) replaces the servers and the checks the same way: a server that stays
/// keeps its pool and its health, and an exchange under way keeps the server it chose.
/// Thread-safe. Readiness asks it whether any server is usable (`OriginHealth`).
class OriginGroup final : public OriginHealth {
public:
    /// One configured server: a host (an address, or a name to resolve) and its weight. An
    /// https one (`tls`) must show a certificate for that host.
    struct Entry {
        std::string host;
        std::uint16_t port = 0;
        unsigned weight = 1;
        bool tls = false;
    };

    /// What `update` may change: the servers, the checks' settings and the resolve interval; the
    /// pools' settings and `on_event` stay as the group was built.
    struct Settings {
        std::vector<Entry> servers;
        UpstreamPool::Settings pool;  // each server's
        /// The https servers' context (see `make_upstream_tls_context`); none: only http ones.
        std::shared_ptr<boost::asio::ssl::context> tls;
        ServerHealth::Settings health;
        std::string check_path;  // GET on each server each interval; empty: no active checks
        std::chrono::milliseconds check_interval{5'000};
        std::chrono::milliseconds check_timeout{2'000};
        std::chrono::milliseconds resolve_interval{30'000};
        /// Told in words when a server goes down or comes back, or the servers change.
        std::function<void(const std::string&)> on_event;
    };

    /// What an exchange came to, and where.
    struct Outcome {
        UpstreamResult result;
        /// Each failed attempt's server and error (a fail-over makes two attempts).
        std::vector<std::pair<boost::asio::ip::tcp::endpoint, ProxyError>> failures;
        /// The server of the last attempt, whose result `result` is; none when no server was
        /// usable.
        std::optional<boost::asio::ip::tcp::endpoint> server;
    };

    /// The addresses of each entry, in order.
    using Addresses = std::vector<std::vector<boost::asio::ip::tcp::endpoint>>;

    /// Resolves every entry now; throws `std::runtime_error` naming the first host that resolves
    /// to no address.
    static Addresses resolve(boost::asio::io_context& ioc, const std::vector<Entry>& entries);

    /// Resolves every entry as `resolve` does, and throws as it does.
    OriginGroup(boost::asio::io_context& ioc, Settings settings);
    ~OriginGroup() override;

    OriginGroup(const OriginGroup&) = delete;
    OriginGroup& operator=(const OriginGroup&) = delete;

    /// Starts the active checks and the resolving again of names, when there are any.
    void start();

    /// Makes `next.servers`, whose addresses `resolved` holds (from `resolve`), the group's
    /// servers, and `next`'s checks and resolve interval its own, for the exchanges that start
    /// from now on. A server at an address that stays keeps its pool and health; one left out
    /// finishes its exchanges and is dropped with the last. Any thread.
    void update(Settings next, const Addresses& resolved);

    /// Stops the checks and the resolving, and shuts every pool (`UpstreamPool::shutdown`). Any
    /// thread.
    void shutdown();

    /// Sends `request` to a server chosen as the class comment says, and to a second one when
    /// the first failed and the request may be sent again. Never throws for network failures;
    /// when no server is usable, the result is an `unreachable` error sent nowhere.
    boost::asio::awaitable<Outcome> exchange(http::request<http::string_body> request,
                                             UpstreamPool::Exchange how);

    /// Sends an upgrade `request` alone to a server chosen as for any exchange, on a connection of
    /// its own that never returns to a pool (`UpstreamPool::upgrade`), and never to a second
    /// server: the handshake may have been acted upon. When no server is usable, an
    /// `unreachable` error sent nowhere. `server` is set to where it went.
    boost::asio::awaitable<UpgradeResult> upgrade(http::request<http::string_body> request,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  UpstreamTimeouts timeouts,
                                                  boost::asio::ip::tcp::endpoint& server);
    /// The server a connection of one's own (a tunnel) should go to now, counted as a request of
    /// that server's; none when no server is usable.
    std::optional<boost::asio::ip::tcp::endpoint> pick();

    /// Whether at least one server is usable now, or at `now`.
    bool any_healthy() const;
    bool any_healthy(std::chrono::steady_clock::time_point now) const override;

    /// The first configured server's first address at the start: the Host a fetch names.
    const boost::asio::ip::tcp::endpoint& first() const noexcept { return first_; }

    /// Per-server series in the Prometheus text format: requests, failures, up, outstanding, and
    /// the latency of the exchanges that got an answer.
    std::string metrics() const;

private:
    struct Server;
    using ServerList = std::vector<std::shared_ptr<Server>>;

    // The resolved servers of `settings_.servers`, keeping those of `current` at an address that
    // is still there; an entry that resolves to nothing keeps its servers of `current`. Under
    // mutex_ once the group is built.
    ServerList build(const Addresses& resolved, const ServerList& current);
    // Puts the servers `resolved` names in place of the running ones, unless the entries changed
    // since `generation` (the resolving is then stale); those left out end as `update` says.
    void adopt(const Addresses& resolved, std::uint64_t generation);
    // Spawns the loops that the settings want and that are not running. Any thread.
    void start_loops();
    // Chooses a server other than `excluded` and counts an exchange on it; null when none is
    // usable.
    std::shared_ptr<Server> choose(const Server* excluded, bool outstanding);
    // Whether `server` may take a request at `now`. Under mutex_.
    bool usable(const Server& server, std::chrono::steady_clock::time_point now) const;
    // How an exchange on `server` ended. Any thread.
    void settle(Server& server, const UpstreamResult& result);

    boost::asio::awaitable<void> check_loop();
    boost::asio::awaitable<void> check(std::shared_ptr<Server> server, std::string path,
                                       std::chrono::milliseconds timeout);
    boost::asio::awaitable<void> resolve_loop();
    void say(const std::string& text) const;

    boost::asio::io_context& ioc_;
    Settings settings_;  // its servers, checks and intervals guarded by mutex_
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the loops' and timers'
    boost::asio::steady_timer check_timer_;                               // on strand_
    boost::asio::steady_timer resolve_timer_;                             // on strand_
    boost::asio::ip::tcp::endpoint first_;
    mutable std::mutex mutex_;
    ServerList servers_;     // guarded by mutex_; each server's health and counts too
    bool stopping_ = false;  // guarded by mutex_
    // Guarded by mutex_: whether `start` came, which loops run, and the updates so far.
    bool started_ = false;
    bool checking_ = false;
    bool resolving_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace inflight::proxy
