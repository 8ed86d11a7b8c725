#include "config/reload.hpp"

#include <utility>

namespace inflight::proxy {

Reloaded reloadable_part(const Settings& running, Settings loaded) {
    Reloaded out;
    auto keep = [&]<class T>(T Settings::*field, const char* key) {
        if (loaded.*field != running.*field) out.needs_restart.emplace_back(key);
        loaded.*field = running.*field;
    };
    // The origin servers and their checks are built once, with their pools.
    keep(&Settings::upstreams, "upstream");
    keep(&Settings::upstream_resolve, "upstream-resolve");
    keep(&Settings::health_check_path, "health-check-path");
    keep(&Settings::health_check_interval, "health-check-interval");
    keep(&Settings::health_check_timeout, "health-check-timeout");
    keep(&Settings::health_check_rise, "health-check-rise");
    keep(&Settings::health_check_fall, "health-check-fall");
    keep(&Settings::threads, "threads");
    keep(&Settings::upstream_connections, "upstream-connections");
    keep(&Settings::max_upstream_body_bytes, "max-upstream-body-bytes");
    keep(&Settings::max_body_memory, "max-body-memory");
    keep(&Settings::admin_listen, "admin-listen");
    keep(&Settings::self, "self");
    keep(&Settings::peers, "peer");
    keep(&Settings::peers_dns, "peers-dns");
    keep(&Settings::peers_refresh, "peers-refresh");
    keep(&Settings::peer_retry, "peer-retry-ms");
    keep(&Settings::peer_timeout, "peer-timeout");
    keep(&Settings::peer_check_interval, "peer-check-interval");
    keep(&Settings::fleet_secret_file, "fleet-secret-file");
    out.settings = std::move(loaded);
    return out;
}

}  // namespace inflight::proxy
