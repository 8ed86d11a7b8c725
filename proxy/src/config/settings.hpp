#pragma once

#include "http/sharing.hpp"
#include "http/trusted_proxies.hpp"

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

    bool operator==(const Endpoint&) const = default;
};

/// One `--upstream`: an origin server, or a name whose every address is one, with its share of
/// the requests.
struct UpstreamServer {
    Endpoint endpoint;
    unsigned weight = 1;
    bool tls = false;  // https://: TLS, with the certificate checked for the host

    bool operator==(const UpstreamServer&) const = default;
};

/// The memory that bodies may hold together unless told: an eighth of what this process may
/// use (the machine's memory, or its cgroup's limit when lower), from 64 MiB to 1 GiB.
std::size_t default_body_memory();

/// Everything the command line and the config file set, one value per load: the defaults are
/// what `--help` shows. A request reads the value it started with (see `SettingsSource`), so a
/// reload never changes a request half-way.
struct Settings {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8080;
    std::vector<UpstreamServer> upstreams;  // at least one when parsed
    unsigned threads = 0;                   // 0: one per CPU the process may use (config/cpus.hpp)
    std::size_t upstream_connections = 64;
    // Each phase of an upstream exchange on its own (`--upstream-timeout` sets all four).
    std::chrono::milliseconds upstream_connect_timeout{5'000};
    std::chrono::milliseconds upstream_send_timeout{60'000};
    std::chrono::milliseconds upstream_first_byte_timeout{60'000};  // the request sent to the head
    std::chrono::milliseconds upstream_read_timeout{60'000};        // between two reads of a body
    // The client's side (`--client-timeout` sets all four).
    std::chrono::milliseconds client_header_timeout{60'000};  // the head, after its first byte
    std::chrono::milliseconds client_body_timeout{60'000};    // between two reads of the body
    std::chrono::milliseconds client_send_timeout{60'000};    // each wait to write the answer
    std::chrono::milliseconds client_timeout{60'000};         // the wait for the answer
    std::chrono::milliseconds idle_timeout{30'000};
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    std::size_t max_upstream_body_bytes = 64 * 1024 * 1024;
    std::size_t max_body_memory = default_body_memory();  // every answer's body together
    std::size_t max_tunnels = 1024;                       // WebSocket tunnels open at once
    SharingRules sharing;                                 // private headers, public cookies
    bool preserve_host = false;                           // the client's Host goes upstream
    TrustedProxies trusted_proxies;        // front ends whose forwarding fields are kept
    std::vector<std::string> key_headers;  // request fields added to the coalescing key
    std::chrono::milliseconds remember_unshared{30'000};  // 0: no key is remembered
    std::optional<Endpoint> tls_listen;                   // the TLS listener; none by default
    std::vector<std::string> tls_cert_files;  // PEM, chain included; the first is the default
    std::vector<std::string> tls_key_files;   // the key of the certificate in the same place
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    std::optional<Endpoint> admin_listen;  // the counters' own listener; none by default
    std::optional<Endpoint> self;          // this proxy's address as its peers reach it
    std::vector<Endpoint> peers;           // the other proxies of a fleet, fixed
    std::optional<Endpoint> peers_dns;     // a name whose addresses are the fleet's members
    std::chrono::milliseconds peers_refresh{5'000};  // how often that name is resolved again
    std::chrono::milliseconds peer_retry{500};       // a failed peer's first time out of use
    // How long a forward waits for the owner's answer; none: half the client time-out.
    std::optional<std::chrono::milliseconds> peer_timeout;
    std::chrono::milliseconds peer_check_interval{1'000};  // between two probes of a live peer
    std::string fleet_secret_file;                         // signs hop marks; none: by address
    // Active health checks: off without a path.
    std::string health_check_path;
    std::chrono::milliseconds health_check_interval{5'000};
    std::chrono::milliseconds health_check_timeout{2'000};
    unsigned health_check_rise = 2;  // passed checks in a row that bring a server back
    unsigned health_check_fall = 3;  // failed checks in a row that take it out
    std::chrono::milliseconds upstream_resolve{30'000};  // how often upstream names are resolved
    // TLS to https origins and to peers: the roots trusted (none: the system's store), or no
    // check at all, which only an explicit option turns on.
    std::string upstream_ca;
    bool upstream_tls_insecure = false;
    bool peer_tls = false;  // the members speak TLS to each other
    std::string peer_ca;    // the roots a peer's certificate is checked against; none: the system's
    bool access_log = true;
    std::string access_log_file = "-";  // `-`: stderr
    enum class LogFormat {
        combined,  // the combined log format with the time taken and the route added
        json,      // one JSON object per line, with the upstream exchange
    };
    LogFormat access_log_format = LogFormat::combined;
    std::string route_header;          // a response field naming the route; none when empty
    std::string health_path;           // answered on the public listener; none when empty
    std::string error_log_file = "-";  // `-`: stderr
};

}  // namespace inflight::proxy
