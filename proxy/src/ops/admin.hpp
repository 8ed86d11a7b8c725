#pragma once

#include "client/connection_set.hpp"
#include "client/listener.hpp"
#include "ops/access_log.hpp"
#include "ops/readiness.hpp"
#include "ops/stats.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace inflight::proxy {

/// The admin listener: the counters and the health, on an address of their own so that nothing
/// on the public listener shadows an origin's path. `GET /stats` answers the main counters as
/// JSON, `GET /metrics` all of them in the Prometheus text format, `/healthz` 200 while the
/// process answers, `/readyz` 200 when ready and 503 with why not (see `Readiness`); anything
/// else 404 (405 for another method). One request per connection, each read and write bounded
/// by a short time-out; its connections are not counted among the client connections.
class Admin {
public:
    /// `version` is what `build_info` names.
    Admin(boost::asio::io_context& ioc, const Stats& stats, const AccessLog& access_log,
          const Readiness& readiness, std::string version);

    /// Adds the text `source` returns (Prometheus lines with their HELP and TYPE) to every
    /// `/metrics` answer, after the proxy's own counters. Before `start`.
    void add_metrics(std::function<std::string()> source) {
        metric_sources_.push_back(std::move(source));
    }

    /// Binds and listens; returns the bound address (the port chosen when 0 was asked).
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    /// Listens on an inherited socket instead (see `Listener::adopt`).
    boost::asio::ip::tcp::endpoint adopt(int fd) { return listener_.adopt(fd); }
    void start();
    /// Stops accepting and ends the open admin connections. Any thread, more than once.
    void shutdown();

private:
    struct Connection;

    void accept(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);

    const Stats& stats_;
    const AccessLog& access_log_;
    const Readiness& readiness_;
    std::string version_;
    std::vector<std::function<std::string()>> metric_sources_;  // fixed once started
    Listener listener_;
    ConnectionSet<Connection> connections_;
};

}  // namespace inflight::proxy
