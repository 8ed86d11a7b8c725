#include "config/reload.hpp"

#include <utility>

namespace inflight::proxy {

Reloaded reloadable_part(const Settings& running, Settings loaded) {
    Reloaded out;
    auto keep = [&]<class T>(T Settings::*field, const char* key) {
        if (loaded.*field != running.*field) out.needs_restart.emplace_back(key);
        loaded.*field = running.*field;
    };
    keep(&Settings::threads, "threads");
    // Each origin server's pool is built with these; the servers themselves may change.
    keep(&Settings::upstream_connections, "upstream-connections");
    keep(&Settings::max_upstream_body_bytes, "max-upstream-body-bytes");
    keep(&Settings::max_body_memory, "max-body-memory");
    keep(&Settings::tls_listen, "tls-listen");
    keep(&Settings::admin_listen, "admin-listen");
    keep(&Settings::self, "self");
    // The members change with a running fleet; without one, there is none to change.
    if (!running.self) keep(&Settings::peers, "peer");
    keep(&Settings::peers_dns, "peers-dns");
    keep(&Settings::peers_refresh, "peers-refresh");
    keep(&Settings::peer_retry, "peer-retry-ms");
    keep(&Settings::peer_timeout, "peer-timeout");
    keep(&Settings::peer_check_interval, "peer-check-interval");
    keep(&Settings::fleet_secret_file, "fleet-secret-file");
    // The TLS contexts are made at the start, from these.
    keep(&Settings::upstream_ca, "upstream-ca");
    keep(&Settings::upstream_tls_insecure, "upstream-tls-insecure");
    keep(&Settings::peer_tls, "peer-tls");
    keep(&Settings::peer_ca, "peer-ca");
    out.settings = std::move(loaded);
    return out;
}

}  // namespace inflight::proxy
