#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inflight::proxy {

/// A host and a port as the command line names them; an IPv6 host is kept without brackets.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

/// Everything the command line sets; the defaults are what `--help` shows.
struct Options {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8080;
    std::string upstream_host;
    std::uint16_t upstream_port = 0;
    unsigned threads = 0;  // 0: one per hardware thread
    std::size_t upstream_connections = 64;
    std::chrono::milliseconds upstream_timeout{10'000};
    std::chrono::milliseconds client_timeout{10'000};  // reading, waiting for the answer, writing
    std::chrono::milliseconds idle_timeout{30'000};
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    std::size_t max_upstream_body_bytes = 64 * 1024 * 1024;
    std::vector<std::string> private_headers;  // request fields that make a request private
    std::vector<std::string> public_cookies;   // cookie name patterns that do not
    bool preserve_host = false;                // the client's Host goes upstream
    std::optional<Endpoint> admin_listen;      // the counters' own listener; none by default
    std::optional<Endpoint> self;              // this proxy's address as its peers reach it
    std::vector<Endpoint> peers;               // the other proxies of a fleet, fixed
    std::optional<Endpoint> peers_dns;         // a name whose addresses are the fleet's members
    std::chrono::milliseconds peers_refresh{5'000};  // how often that name is resolved again
    std::chrono::milliseconds peer_retry{500};       // a failed peer's first time out of use
    bool access_log = true;
    std::string access_log_file = "-";  // `-`: stderr
    std::string error_log_file = "-";   // `-`: stderr
};

/// What the command line asks for: run with options, print help or version, or a usage error.
struct Command {
    enum class Kind {
        run,      // serve with `options`
        help,     // print the usage, exit 0
        version,  // print the version, exit 0
        error,    // print `error` and the usage, exit 2
    };
    Kind kind = Kind::run;
    Options options;
    std::string error;
};

/// Parses `--name value` and `--name=value`, and the flags `--no-access-log`,
/// `--preserve-host`, `--help`, `--version`.
Command parse_command_line(const std::vector<std::string>& args);

/// `host:port`, `[v6]:port`, or `:port` for `default_host`; nothing for anything else.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string_view default_host);

std::string usage();

}  // namespace inflight::proxy
