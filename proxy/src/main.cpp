// inflight-proxy: a reverse proxy that coalesces concurrent GETs for the same target.

#include "answer/body_budget.hpp"
#include "client/server.hpp"
#include "config/cpus.hpp"
#include "config/options.hpp"
#include "config/settings_source.hpp"
#include "fleet/fleet.hpp"
#include "handler/coalescing_map.hpp"
#include "handler/handler.hpp"
#include "net/inherited_sockets.hpp"
#include "net/loops.hpp"
#include "net/tls_client_context.hpp"
#include "net/ticket_keys.hpp"
#include "net/tls_server_context.hpp"
#include "ops/access_log.hpp"
#include "ops/admin.hpp"
#include "ops/error_log.hpp"
#include "ops/process_stats.hpp"
#include "ops/readiness.hpp"
#include "ops/reloader.hpp"
#include "ops/service_notify.hpp"
#include "ops/stats.hpp"
#include "ops/upstream_failure.hpp"
#include "upstream/origin_group.hpp"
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

// Runs `bind` (a listen, or the taking of an inherited socket) and says its failure in words:
// "cannot `what`: the system's reason".
template <class Bind>
tcp::endpoint bind_or_say(Bind&& bind, const std::string& what) {
    try {
        return bind();
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot " + what + ": " + e.code().message());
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

// The origin servers and their checks as `settings` has them; the pools' part is set at start.
OriginGroup::Settings origin_settings(const Settings& settings) {
    OriginGroup::Settings group;
    for (const auto& server : settings.upstreams)
        group.servers.push_back(
            {server.endpoint.host, server.endpoint.port, server.weight, server.tls});
    group.health.rise = settings.health_check_rise;
    group.health.fall = settings.health_check_fall;
    group.check_path = settings.health_check_path;
    group.check_interval = settings.health_check_interval;
    group.check_timeout = settings.health_check_timeout;
    group.resolve_interval = settings.upstream_resolve;
    return group;
}

bool same_origins(const Settings& a, const Settings& b) {
    return a.upstreams == b.upstreams && a.health_check_path == b.health_check_path &&
           a.health_check_interval == b.health_check_interval &&
           a.health_check_timeout == b.health_check_timeout &&
           a.health_check_rise == b.health_check_rise &&
           a.health_check_fall == b.health_check_fall && a.upstream_resolve == b.upstream_resolve;
}

// Said at the start and at each reload while certificates go unchecked.
void warn_if_insecure(const Settings& settings) {
    if (settings.upstream_tls_insecure)
        log_error(
            "warning: upstream-tls-insecure is set: https origins' certificates are not checked, "
            "so anyone on the path can pose as the origin");
}

// The TLS context for https origins or peers; a CA file that cannot be read stops the start.
std::shared_ptr<asio::ssl::context> tls_context(const UpstreamTlsSettings& wanted) {
    try {
        return make_upstream_tls_context(wanted);
    } catch (const std::runtime_error& e) {
        throw StartupError(e.what());
    }
}

// The Host that requests to the origin name: an https origin's own name (its certificate and
// virtual host are that name's), or the first server's address.
std::string upstream_host(const Settings& settings, const tcp::endpoint& first) {
    const auto& server = settings.upstreams.front();
    boost::system::error_code not_address;
    asio::ip::make_address(server.endpoint.host, not_address);
    if (!server.tls || !not_address) return endpoint_text(first);
    if (server.endpoint.port == 443) return server.endpoint.host;
    return server.endpoint.host + ":" + std::to_string(server.endpoint.port);
}

// The TLS listener's certificates as `settings` names them, read now; throws
// std::runtime_error naming the file at fault.
std::shared_ptr<TlsServerContext> load_tls(const Settings& settings,
                                           std::shared_ptr<TicketKeys> keys) {
    std::vector<TlsCertificateFiles> files;
    for (std::size_t i = 0; i < settings.tls_cert_files.size(); ++i)
        files.push_back({settings.tls_cert_files[i], settings.tls_key_files[i]});
    return TlsServerContext::load(files, std::move(keys));
}

// How long a session ticket's key seals new tickets; a ticket resumes for one to two of these.
constexpr std::chrono::hours kTicketKeyRotation{1};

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
    const unsigned threads = options.threads ? options.threads : default_threads();
    // One loop per thread; what is not a client connection's (signals, the admin listener, the
    // reloads, the fleet's timers) lives on the first.
    Loops loops(threads);
    asio::io_context& ioc = loops.first();
    // Registered first: until it is, SIGHUP would end the process.
    asio::signal_set hangup(ioc, SIGHUP);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);

    AccessLog log = options.access_log ? AccessLog(options.access_log_file) : AccessLog();
    SettingsSource source(std::make_shared<const Settings>(options));

    // Every body read from the origin or a peer takes its memory from here.
    auto bodies = std::make_shared<BodyBudget>(options.max_body_memory);
    OriginGroup::Settings group = origin_settings(options);
    group.pool = {Handler::upstream_timeouts(options), options.upstream_connections,
                  options.max_upstream_body_bytes, bodies};
    group.on_event = [](const std::string& text) { log_error(text); };
    group.tls = tls_context({options.upstream_ca, options.upstream_tls_insecure});
    warn_if_insecure(options);
    std::optional<OriginGroup> origins;
    try {
        origins.emplace(ioc, std::move(group));
    } catch (const std::runtime_error& e) {
        throw StartupError(e.what());
    }
    const tcp::endpoint origin = origins->first();
    // One map for every loop, so that a request on any of them joins a fetch started on another;
    // each fetch runs on the loop of the request that started it.
    CoalescingMap map(ioc.get_executor(), inflight::asio::FetchPlace::starting_caller);
    Stats stats;
    stats.bodies = bodies.get();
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
        settings.check_interval = options.peer_check_interval;
        // A peer is another proxy: it bounds its own origin exchange, so this side needs no
        // longer than the client would wait.
        auto peer_timeouts = UpstreamTimeouts::all(Handler::pass_through_timeout(options));
        // A peer that is gone is left as soon as an origin server would be.
        peer_timeouts.connect = options.upstream_connect_timeout;
        settings.peer.pool = {peer_timeouts, options.upstream_connections,
                              options.max_upstream_body_bytes, bodies};
        // A down peer is probed again after the retry interval, doubled for each failed probe
        // up to the check interval: a probe costs no client anything, so a peer that came back
        // is found as soon as a live one would be checked.
        settings.peer.retry = {options.peer_retry,
                               std::max(options.peer_retry, options.peer_check_interval)};
        settings.peer.timeout = options.peer_timeout.value_or(
            std::max(options.client_timeout / 2, std::chrono::milliseconds(1)));
        // Peers know this proxy by its member address: its connections to them leave from it.
        if (!settings.self.address().is_unspecified())
            settings.peer.source = settings.self.address();
        if (options.peer_tls) settings.peer.tls = tls_context({options.peer_ca, false});
        if (!options.fleet_secret_file.empty()) {
            try {
                settings.secret = fleet::read_secret_file(options.fleet_secret_file);
            } catch (const std::runtime_error& e) {
                throw StartupError(e.what());
            }
        }
        fleet.emplace(ioc, std::move(settings));
    }
    Readiness readiness(*origins);
    Handler handler(map, *origins, stats, upstream_host(options, origin));
    if (fleet) handler.set_fleet(&*fleet);
    handler.set_readiness(&readiness);
    Server server(loops, source, handler, stats, log);

    tcp::endpoint bound;
    if (inherited.public_fd) {
        const int fd = *inherited.public_fd;
        bound = bind_or_say([&] { return server.adopt(fd); },
                            "take the inherited socket " + std::to_string(fd));
    } else {
        const tcp::endpoint where =
            resolve(ioc, options.listen_host, options.listen_port, "listen");
        bound =
            bind_or_say([&] { return server.listen(where); }, "listen on " + endpoint_text(where));
    }
    // One set of ticket keys for the process: a reload's new certificates still resume the
    // sessions of the old ones.
    std::shared_ptr<TicketKeys> ticket_keys;
    std::string tls_text;  // where the TLS listener listens, for the start's log line
    if (options.tls_listen) {
        ticket_keys = std::make_shared<TicketKeys>(kTicketKeyRotation);
        std::shared_ptr<TlsServerContext> tls;
        try {
            tls = load_tls(options, ticket_keys);
        } catch (const std::runtime_error& e) {
            throw StartupError(e.what());
        }
        const tcp::endpoint where =
            resolve(ioc, options.tls_listen->host, options.tls_listen->port, "TLS listen");
        const tcp::endpoint tls_bound = bind_or_say([&] { return server.listen_tls(where, tls); },
                                                    "listen for TLS on " + endpoint_text(where));
        tls_text = endpoint_text(tls_bound);
    }
    // Scripts and tests read the ports from these lines when they asked for port 0.
    std::printf("inflight-proxy listening on %s, upstream %s%s, %u %s\n",
                endpoint_text(bound).c_str(), endpoint_text(origin).c_str(),
                options.upstreams.size() > 1 ? " and others" : "", threads,
                threads == 1 ? "thread" : "threads");
    if (!tls_text.empty()) std::printf("inflight-proxy TLS listening on %s\n", tls_text.c_str());
    std::optional<Admin> admin;
    std::string admin_text;  // where the admin listener listens, for the start's log line
    if (options.admin_listen || inherited.admin_fd) {
        admin.emplace(ioc, stats, log, readiness, INFLIGHT_PROXY_VERSION);
        admin->add_metrics([&origins] { return origins->metrics(); });
        if (fleet) admin->add_metrics([&fleet] { return fleet->metrics(); });
        admin->add_metrics(process_metrics);
        tcp::endpoint admin_bound;
        if (inherited.admin_fd) {
            const int fd = *inherited.admin_fd;
            admin_bound = bind_or_say([&] { return admin->adopt(fd); },
                                      "take the inherited admin socket " + std::to_string(fd));
        } else {
            const tcp::endpoint admin_where =
                resolve(ioc, options.admin_listen->host, options.admin_listen->port, "admin");
            admin_bound = bind_or_say([&] { return admin->listen(admin_where); },
                                      "listen for admin on " + endpoint_text(admin_where));
        }
        admin_text = endpoint_text(admin_bound);
        std::printf("inflight-proxy admin listening on %s\n", admin_text.c_str());
    }
    std::fflush(stdout);

    Reloader::Relisten relisten;
    if (!inherited.public_fd)
        relisten = [&](const Endpoint& next) {
            const tcp::endpoint where = resolve(ioc, next.host, next.port, "listen");
            const tcp::endpoint moved = bind_or_say([&] { return server.relisten(where); },
                                                    "listen on " + endpoint_text(where));
            std::printf("inflight-proxy listening on %s\n", endpoint_text(moved).c_str());
            std::fflush(stdout);
        };
    Reloader reloader(args, source, log, std::move(relisten));
    // New names are resolved before anything is applied: one that does not resolve fails the
    // reload, as it fails a start.
    reloader.add_part([&](const Settings& running, const Settings& next) -> std::function<void()> {
        warn_if_insecure(next);
        if (same_origins(running, next)) return {};
        auto servers = origin_settings(next);
        auto resolved = OriginGroup::resolve(ioc, servers.servers);
        return [&origins, servers = std::move(servers), resolved = std::move(resolved)] {
            origins->update(servers, resolved);
        };
    });
    // The certificates and keys are read again at every reload, whether or not their names
    // changed (a renewal replaces a file's content); one that fails fails the reload, and the
    // running certificates stay.
    if (ticket_keys)
        reloader.add_part([&](const Settings&, const Settings& next) -> std::function<void()> {
            auto tls = load_tls(next, ticket_keys);
            return [&server, tls = std::move(tls)] { server.set_tls(tls); };
        });
    if (fleet)
        reloader.add_part(
            [&](const Settings& running, const Settings& next) -> std::function<void()> {
                if (next.peers == running.peers) return {};
                std::vector<tcp::endpoint> peers;
                for (const auto& peer : next.peers)
                    peers.push_back(resolve(ioc, peer.host, peer.port, "peer"));
                return [&fleet, peers = std::move(peers)] { fleet->set_peers(peers); };
            });
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        readiness.draining();
        log_notice(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                   ": no new connections; the requests read are answered");
        notify_service_manager("STOPPING=1\nSTATUS=draining");
        server.shutdown();
        origins->shutdown();
        if (fleet) fleet->stop();
        if (admin) admin->shutdown();
        hangup.cancel();
    });
    reload_on_hangup(hangup, reloader);
    server.start();
    origins->start();
    readiness.listening();
    if (admin) admin->start();
    if (fleet) fleet->start();
    log_notice(std::string("inflight-proxy ") + INFLIGHT_PROXY_VERSION + " started: listening on " +
               endpoint_text(bound) + (tls_text.empty() ? std::string() : ", TLS on " + tls_text) +
               (admin ? ", admin on " + admin_text : std::string()) + ", upstream " +
               endpoint_text(origin) + ", threads: " + std::to_string(threads));
    notify_service_manager("READY=1\nSTATUS=serving");

    loops.run();
    log_notice("stopped");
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
