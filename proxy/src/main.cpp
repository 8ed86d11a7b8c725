// inflight-proxy: a reverse proxy that coalesces concurrent GETs for the same target.

#include "client/server.hpp"
#include "fleet/fleet.hpp"
#include "handler/coalescing_map.hpp"
#include "handler/handler.hpp"
#include "ops/access_log.hpp"
#include "ops/admin.hpp"
#include "ops/error_log.hpp"
#include "ops/options.hpp"
#include "ops/stats.hpp"
#include "ops/upstream_failure.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef INFLIGHT_PROXY_VERSION
// Fallback for builds that define no version of their own; printed by the version command below.
#define INFLIGHT_PROXY_VERSION "0.0.0"
#endif

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace inflight::proxy;

namespace {

// A failure to start, said in words: what was being done, and the system's reason.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Blocks the calling thread, which is acceptable because `serve` resolves before any thread runs
// the io_context. The first address wins and the rest are ignored; `what` names the host's role in
// the error text.
tcp::endpoint resolve(asio::io_context& ioc, const std::string& host, std::uint16_t port,
                      std::string_view what) {
    boost::system::error_code ec;
    tcp::resolver resolver(ioc);
    // `numeric_service` makes the resolver take the port as a number, so no service name is looked
    // up. The lookup reports through `ec`, which keeps the failure text in one place.
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw StartupError("cannot resolve the " + std::string(what) + " host '" + host +
                           "': " + (ec ? ec.message() : "no address"));
    return results.begin()->endpoint();
}

// A template because `Server` and `Admin` share no base here, only a `listen` of the same shape.
// Returns the address really bound, which differs from `where` when port 0 was asked.
template <class Listener>
tcp::endpoint listen(Listener& listener, const tcp::endpoint& where, std::string_view what) {
    try {
        return listener.listen(where);
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot " + std::string(what) + " on " + endpoint_text(where) + ": " +
                           e.code().message());
    }
}

// Reopens the logs on every SIGHUP, after log rotation renamed them, until cancelled.
void reopen_on_hangup(asio::signal_set& hangup, const AccessLog& log) {
    // A wait covers one signal, so the handler arms the next one itself. Cancelling gives `ec` and
    // ends the chain, which lets `ioc.run()` return. Both captures are references: `hangup` and
    // `log` must outlive the io_context's run.
    hangup.async_wait([&hangup, &log](const boost::system::error_code& ec, int) {
        if (ec) return;
        log.reopen();
        reopen_error_log();
        reopen_on_hangup(hangup, log);
    });
}

int serve(const Options& options) {
    // `hardware_concurrency` may return 0 when it cannot tell; `max` then gives 1. With 0
    // configured and 8 cores reported, 8 threads run.
    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    // Registered first: until it is, SIGHUP would end the process.
    asio::signal_set hangup(ioc, SIGHUP);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);

    // Declared before the server and the admin listener, which use it, so that it is destroyed
    // after them. Opening the file may throw `std::system_error`, which `main` reports.
    AccessLog log = options.access_log ? AccessLog(options.access_log_file) : AccessLog();

    // Looked up once, at start: the pool is given an address, not a name.
    const tcp::endpoint origin =
        resolve(ioc, options.upstream_host, options.upstream_port, "upstream");
    const tcp::endpoint where = resolve(ioc, options.listen_host, options.listen_port, "listen");

    UpstreamPool pool(
        ioc, origin,
        {options.upstream_timeout, options.upstream_connections, options.max_upstream_body_bytes});
    CoalescingMap map(ioc.get_executor());
    Stats stats;
    // Before the handler, which routes through it, so that it outlives every request.
    std::optional<fleet::Fleet> fleet;
    // Without `self` there is no fleet, and each later use tests the optional first.
    if (options.self) {
        fleet::FleetSettings settings;
        settings.self = resolve(ioc, options.self->host, options.self->port, "self");
        for (const auto& peer : options.peers)
            settings.peers.push_back(resolve(ioc, peer.host, peer.port, "peer"));
        if (options.peers_dns) {
            settings.dns_name = options.peers_dns->host;
            settings.dns_port = options.peers_dns->port;
        }
        settings.dns_refresh = options.peers_refresh;
        // A peer is another proxy: it bounds its own origin exchange, so this side needs no
        // longer than the client would wait.
        settings.pool = {std::min(options.upstream_timeout, options.client_timeout),
                         options.upstream_connections, options.max_upstream_body_bytes};
        // The second value is at least ten seconds and not below the first: a `peer_retry` of 500
        // ms gives 500 and 10,000, one of 15,000 ms gives 15,000 twice.
        settings.retry = {options.peer_retry,
                          std::max(options.peer_retry, std::chrono::milliseconds(10'000))};
        fleet.emplace(ioc, std::move(settings));
    }
    // A request that goes through alone is the client's own: its deadline bounds it too.
    Handler handler(map, pool, stats, std::min(options.upstream_timeout, options.client_timeout),
                    Sharing{{options.private_headers, options.public_cookies},
                            options.preserve_host,
                            endpoint_text(origin)});
    // The handler gets a pointer into the optional, so the fleet must not be reset or emplaced
    // again while requests run.
    if (fleet) handler.set_fleet(&*fleet);
    Server server(ioc, options, handler, stats, log);

    // Both listeners bind before anything is accepted: a port in use on either one ends the start
    // with an exception, before a client has been served.
    const tcp::endpoint bound = listen(server, where, "listen");
    // Scripts and tests read the ports from these lines when they asked for port 0.
    std::printf("inflight-proxy listening on %s, upstream %s, %u threads\n",
                endpoint_text(bound).c_str(), endpoint_text(origin).c_str(), threads);
    std::optional<Admin> admin;
    if (options.admin_listen) {
        const tcp::endpoint admin_where =
            resolve(ioc, options.admin_listen->host, options.admin_listen->port, "admin");
        admin.emplace(ioc, stats, log);
        // Captures the optional by reference; `fleet` is declared before `admin` and so outlives
        // it.
        if (fleet) admin->add_metrics([&fleet] { return fleet->metrics(); });
        const tcp::endpoint admin_bound = listen(*admin, admin_where, "listen for admin");
        std::printf("inflight-proxy admin listening on %s\n", endpoint_text(admin_bound).c_str());
    }
    // Stdout is fully buffered when it is a pipe or a file; without the flush a script waiting for
    // the ports could wait until exit.
    std::fflush(stdout);

    // `ioc.run()` returns once no work is left, so each part that keeps an operation pending has
    // to be told to stop, the SIGHUP wait included. Left uncancelled, that wait alone would hold
    // the process.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        server.shutdown();
        pool.shutdown();
        if (fleet) fleet->stop();
        if (admin) admin->shutdown();
        hangup.cancel();
    });
    reopen_on_hangup(hangup, log);
    // Started after the signal waits are armed and before any thread runs the context, so the
    // whole setup above happens on one thread.
    server.start();
    if (admin) admin->start();
    if (fleet) fleet->start();

    std::vector<std::thread> pool_threads;
    // The loop starts at 1 because the main thread is one of the workers: with `threads` at 4,
    // three are spawned and the fourth is this one.
    for (unsigned i = 1; i < threads; ++i) pool_threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    // The workers use the locals above by reference, so they must have ended before this function
    // returns and destroys them.
    for (auto& t : pool_threads) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket or log pipe whose reader has gone then fails with an error code instead
    // of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    Command command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (command.kind) {
        case Command::Kind::help:
            std::fputs(usage().c_str(), stdout);
            return 0;
        case Command::Kind::version:
            std::printf("inflight-proxy %s\n", INFLIGHT_PROXY_VERSION);
            return 0;
        case Command::Kind::error:
            std::fprintf(stderr, "inflight-proxy: %s\n\n%s", command.error.c_str(),
                         usage().c_str());
            // Status 2 marks a wrong command line; failures to start or run give 1.
            return 2;
        case Command::Kind::run:
            break;
    }
    const Options& options = command.options;
    try {
        // Opened before `serve` so that its errors have somewhere to go. If this fails there is no
        // log yet, hence stderr.
        open_error_log(options.error_log_file);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "inflight-proxy: %s\n", e.what());
        return 1;
    }
    std::string failure;
    try {
        // `serve` has joined its threads and destroyed its objects by the time it returns, so the
        // log closes after their last possible line.
        const int status = serve(options);
        close_error_log();
        // `StartupError` and `std::system_error` both derive from `std::exception`, so they have
        // to be caught first; the general handler would put "stopped by an error" before a message
        // that is complete already.
        return status;
    } catch (const StartupError& e) {
        failure = e.what();
    } catch (const std::system_error& e) {  // a log file that cannot be opened
        failure = e.what();
    } catch (const std::exception& e) {
        failure = std::string("stopped by an error: ") + e.what();
    }
    // Logged before the close, which gives the writer's thread time to put the line out before the
    // process ends.
    log_error(failure);
    close_error_log();
    // Whoever started the proxy sees why it did not start, wherever the error log is.
    if (options.error_log_file != "-")
        std::fprintf(stderr, "inflight-proxy: %s\n", failure.c_str());
    return 1;
}
