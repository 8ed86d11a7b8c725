#pragma once

#include "ops/access_log.hpp"
#include "ops/stats.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace inflight::proxy {

/// The admin listener: the counters, on an address of their own so that nothing on the public
/// listener shadows an origin's path. `GET /stats` answers the five main counters as JSON,
/// `GET /metrics` all of them in the Prometheus text format; anything else 404 (405 for
/// another method). One request per connection, each read and write bounded by a short
/// time-out; its connections are not counted among the client connections.
class Admin {
public:
    Admin(boost::asio::io_context& ioc, const Stats& stats, const AccessLog& access_log);

    /// Adds the text `source` returns (Prometheus lines with their HELP and TYPE) to every
    /// `/metrics` answer, after the proxy's own counters. Before `start`.
    void add_metrics(std::function<std::string()> source) {
        metric_sources_.push_back(std::move(source));
    }

    /// Binds and listens; returns the bound address (the port chosen when 0 was asked).
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& where);
    void start();
    /// Stops accepting and ends the open admin connections. Any thread, more than once.
    void shutdown();

private:
    struct Connection;

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);

    boost::asio::io_context& ioc_;
    const Stats& stats_;
    const AccessLog& access_log_;
    std::vector<std::function<std::string()>> metric_sources_;  // fixed once started
    boost::asio::ip::tcp::acceptor acceptor_;                   // on its own strand
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;  // guarded
};

}  // namespace inflight::proxy
