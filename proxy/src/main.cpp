// inflight-proxy: a reverse proxy that coalesces concurrent GETs for the same target.

#include "client/server.hpp"
#include "handler/coalescing_map.hpp"
#include "handler/handler.hpp"
#include "ops/access_log.hpp"
#include "ops/options.hpp"
#include "ops/stats.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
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

tcp::endpoint resolve(asio::io_context& ioc, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service);
    return results.begin()->endpoint();
}

int serve(const Options& options) {
    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));

    const tcp::endpoint origin = resolve(ioc, options.upstream_host, options.upstream_port);
    const tcp::endpoint where = resolve(ioc, options.listen_host, options.listen_port);

    UpstreamPool pool(
        ioc, origin,
        {options.upstream_timeout, options.upstream_connections, options.max_upstream_body_bytes});
    CoalescingMap map(ioc.get_executor());
    Stats stats;
    AccessLog log(options.access_log);
    // A request that goes through alone is the client's own: its deadline bounds it too.
    Handler handler(map, pool, stats, std::min(options.upstream_timeout, options.client_timeout));
    Server server(ioc, options, handler, stats, log);

    const tcp::endpoint bound = server.listen(where);
    // Scripts and tests read the port from this line when they asked for port 0.
    std::printf("inflight-proxy listening on %s:%u, upstream %s:%u, %u threads\n",
                bound.address().to_string().c_str(), bound.port(),
                origin.address().to_string().c_str(), origin.port(), threads);
    std::fflush(stdout);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&server, &pool](const boost::system::error_code& ec, int) {
        if (!ec) {
            server.shutdown();
            pool.shutdown();
        }
    });
    server.start();

    std::vector<std::thread> pool_threads;
    for (unsigned i = 1; i < threads; ++i) pool_threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool_threads) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
            return 2;
        case Command::Kind::run:
            break;
    }
    try {
        return serve(command.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "inflight-proxy: %s\n", e.what());
        return 1;
    }
}
