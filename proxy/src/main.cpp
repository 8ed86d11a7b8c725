// inflight-proxy: a reverse proxy that coalesces concurrent GETs for the same target.

#include "client/server.hpp"
#include "config/options.hpp"
#include "config/reload.hpp"
#include "config/settings_source.hpp"
#include "fleet/fleet.hpp"
#include "handler/coalescing_map.hpp"
#include "handler/handler.hpp"
#include "net/inherited_sockets.hpp"
#include "ops/access_log.hpp"
#include "ops/admin.hpp"
#include "ops/error_log.hpp"
#include "ops/service_notify.hpp"
#include "ops/stats.hpp"
#include "ops/upstream_failure.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <time.h>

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

tcp::endpoint resolve(asio::io_context& ioc, const std::string& host, std::uint16_t port,
                      std::string_view what) {
    boost::system::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw StartupError("cannot resolve the " + std::string(what) + " host '" + host +
                           "': " + (ec ? ec.message() : "no address"));
    return results.begin()->endpoint();
}

template <class Listener>
tcp::endpoint listen(Listener& listener, const tcp::endpoint& where, std::string_view what) {
    try {
        return listener.listen(where);
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot " + std::string(what) + " on " + endpoint_text(where) + ": " +
                           e.code().message());
    }
}

template <class Listener>
tcp::endpoint listen(Listener& listener, int fd, std::string_view what) {
    try {
        return listener.adopt(fd);
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot " + std::string(what) + " (descriptor " + std::to_string(fd) +
                           "): " + e.code().message());
    }
}

// The sockets socket activation passed: at most one for the public listener, and one named
// `admin` (FileDescriptorName=admin) for the admin listener.
struct Inherited {
    std::optional<int> public_fd;
    std::optional<int> admin_fd;
};

Inherited sort_inherited(const std::vector<InheritedSocket>& sockets) {
    Inherited out;
    for (const auto& socket : sockets) {
        auto& slot = socket.name == "admin" ? out.admin_fd : out.public_fd;
        if (slot)
            throw StartupError("socket activation passed more than one socket for the " +
                               std::string(socket.name == "admin" ? "admin" : "public") +
                               " listener");
        slot = socket.fd;
    }
    return out;
}

// What the service manager is told as a reload begins; systemd's notify-reload wants the time.
std::string reloading_state() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

// What SIGHUP does: the logs are reopened by name (after log rotation renamed them), and the
// command line and its config file are read again. Settings that pass the check replace the
// running ones for new requests; those that need a restart keep their running value, and a file
// that fails the check changes nothing. Either way the error log says what was not applied.
class Reloader {
public:
    Reloader(asio::io_context& ioc, std::vector<std::string> args, SettingsSource& source,
             Server& server, const AccessLog& log, bool listen_inherited)
        : ioc_(ioc),
          args_(std::move(args)),
          source_(source),
          server_(server),
          log_(log),
          listen_inherited_(listen_inherited) {}

    void reload() {
        notify_service_manager(reloading_state());
        log_.reopen();
        reopen_error_log();
        apply(parse_command_line(args_));
        notify_service_manager("READY=1\nSTATUS=serving");
    }

private:
    void apply(Command command) {
        if (command.kind != Command::Kind::run) {
            log_error("reload: " + command.error + "; the running settings are kept");
            return;
        }
        const auto running = source_.current();
        Reloaded next = reloadable_part(*running, std::move(command.settings));
        for (const auto& key : next.needs_restart)
            log_error("reload: '" + key + "' changed; the new value takes effect at a restart");
        Settings& s = next.settings;
        if (s.listen_host != running->listen_host || s.listen_port != running->listen_port)
            relisten(s, *running);
        if (s.error_log_file != running->error_log_file) {
            try {
                open_error_log(s.error_log_file);
            } catch (const std::system_error& e) {
                log_error("reload: " + std::string(e.what()) +
                          "; the error log stays where it was");
                s.error_log_file = running->error_log_file;
            }
        }
        source_.replace(std::make_shared<const Settings>(std::move(s)));
    }

    // The new socket first, so that no connection finds the proxy listening nowhere.
    void relisten(Settings& next, const Settings& running) {
        auto keep_running = [&](const std::string& why) {
            log_error("reload: " + why + "; still listening on " + running.listen_host + ":" +
                      std::to_string(running.listen_port));
            next.listen_host = running.listen_host;
            next.listen_port = running.listen_port;
        };
        if (listen_inherited_)
            return keep_running("'listen' changed, but the socket is the service manager's");
        try {
            const tcp::endpoint where = resolve(ioc_, next.listen_host, next.listen_port, "listen");
            const tcp::endpoint bound = server_.relisten(where);
            std::printf("inflight-proxy listening on %s\n", endpoint_text(bound).c_str());
            std::fflush(stdout);
        } catch (const StartupError& e) {
            keep_running(e.what());
        } catch (const boost::system::system_error& e) {
            keep_running("cannot listen on " + next.listen_host + ":" +
                         std::to_string(next.listen_port) + ": " + e.code().message());
        }
    }

    asio::io_context& ioc_;
    std::vector<std::string> args_;
    SettingsSource& source_;
    Server& server_;
    const AccessLog& log_;
    bool listen_inherited_;
};

// Reloads on every SIGHUP until cancelled.
void reload_on_hangup(asio::signal_set& hangup, Reloader& reloader) {
    hangup.async_wait([&hangup, &reloader](const boost::system::error_code& ec, int) {
        if (ec) return;
        reloader.reload();
        reload_on_hangup(hangup, reloader);
    });
}

int serve(const std::vector<std::string>& args, const Settings& options,
          const Inherited& inherited) {
    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    // Registered first: until it is, SIGHUP would end the process.
    asio::signal_set hangup(ioc, SIGHUP);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);

    AccessLog log = options.access_log ? AccessLog(options.access_log_file) : AccessLog();
    SettingsSource source(std::make_shared<const Settings>(options));

    const tcp::endpoint origin =
        resolve(ioc, options.upstream_host, options.upstream_port, "upstream");

    UpstreamPool pool(
        ioc, origin,
        {options.upstream_timeout, options.upstream_connections, options.max_upstream_body_bytes});
    CoalescingMap map(ioc.get_executor());
    Stats stats;
    // Before the handler, which routes through it, so that it outlives every request.
    std::optional<fleet::Fleet> fleet;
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
        settings.pool = {Handler::pass_through_timeout(options), options.upstream_connections,
                         options.max_upstream_body_bytes};
        settings.retry = {options.peer_retry,
                          std::max(options.peer_retry, std::chrono::milliseconds(10'000))};
        fleet.emplace(ioc, std::move(settings));
    }
    Handler handler(map, pool, stats, endpoint_text(origin));
    if (fleet) handler.set_fleet(&*fleet);
    Server server(ioc, source, handler, stats, log);

    tcp::endpoint bound;
    if (inherited.public_fd) {
        bound = listen(server, *inherited.public_fd, "take the inherited socket");
    } else {
        const tcp::endpoint where =
            resolve(ioc, options.listen_host, options.listen_port, "listen");
        bound = listen(server, where, "listen");
    }
    // Scripts and tests read the ports from these lines when they asked for port 0.
    std::printf("inflight-proxy listening on %s, upstream %s, %u threads\n",
                endpoint_text(bound).c_str(), endpoint_text(origin).c_str(), threads);
    std::optional<Admin> admin;
    if (options.admin_listen || inherited.admin_fd) {
        admin.emplace(ioc, stats, log);
        if (fleet) admin->add_metrics([&fleet] { return fleet->metrics(); });
        tcp::endpoint admin_bound;
        if (inherited.admin_fd) {
            admin_bound = listen(*admin, *inherited.admin_fd, "take the inherited admin socket");
        } else {
            const tcp::endpoint admin_where =
                resolve(ioc, options.admin_listen->host, options.admin_listen->port, "admin");
            admin_bound = listen(*admin, admin_where, "listen for admin");
        }
        std::printf("inflight-proxy admin listening on %s\n", endpoint_text(admin_bound).c_str());
    }
    std::fflush(stdout);

    Reloader reloader(ioc, args, source, server, log, inherited.public_fd.has_value());
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        notify_service_manager("STOPPING=1\nSTATUS=draining");
        server.shutdown();
        pool.shutdown();
        if (fleet) fleet->stop();
        if (admin) admin->shutdown();
        hangup.cancel();
    });
    reload_on_hangup(hangup, reloader);
    server.start();
    if (admin) admin->start();
    if (fleet) fleet->start();
    notify_service_manager("READY=1\nSTATUS=serving");

    std::vector<std::thread> pool_threads;
    for (unsigned i = 1; i < threads; ++i) pool_threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool_threads) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    Command command = parse_command_line(args);
    switch (command.kind) {
        case Command::Kind::help:
            std::fputs(usage().c_str(), stdout);
            return 0;
        case Command::Kind::version:
            std::printf("inflight-proxy %s\n", INFLIGHT_PROXY_VERSION);
            return 0;
        case Command::Kind::error:
            std::fprintf(stderr,
                         "inflight-proxy: %s\nTry 'inflight-proxy --help' for the options.\n",
                         command.error.c_str());
            return 2;
        case Command::Kind::check:
            std::printf(
                "inflight-proxy: %s: the configuration is valid\n",
                command.config_file.empty() ? "the command line" : command.config_file.c_str());
            return 0;
        case Command::Kind::run:
            break;
    }
    const Settings& options = command.settings;
    try {
        open_error_log(options.error_log_file);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "inflight-proxy: %s\n", e.what());
        return 1;
    }
    std::string failure;
    try {
        // Before any thread starts: the variables are removed from the environment.
        const Inherited inherited = sort_inherited(take_inherited_sockets());
        const int status = serve(args, options, inherited);
        close_error_log();
        return status;
    } catch (const StartupError& e) {
        failure = e.what();
    } catch (const std::system_error& e) {  // a log file that cannot be opened
        failure = e.what();
    } catch (const std::exception& e) {
        failure = std::string("stopped by an error: ") + e.what();
    }
    log_error(failure);
    close_error_log();
    // Whoever started the proxy sees why it did not start, wherever the error log is.
    if (options.error_log_file != "-")
        std::fprintf(stderr, "inflight-proxy: %s\n", failure.c_str());
    return 1;
}
