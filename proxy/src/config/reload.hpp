#pragma once

#include "config/settings.hpp"

#include <string>
#include <vector>

namespace inflight::proxy {

/// What a reload applies: the settings read anew, except those that only a restart changes,
/// which keep their running value.
struct Reloaded {
    Settings settings;
    /// The keys whose new value waits for a restart (`threads`, `upstream`, ...), in `--help`
    /// order.
    std::vector<std::string> needs_restart;
};

/// A reload changes the time-outs, the request limits, the sharing rules, `preserve-host`, the
/// listen address, the TLS certificates and keys, the logs, the origin servers and their checks,
/// and a running fleet's `--peer` members; the rest (the pools' sizes and limits, the threads, the
/// TLS and admin listeners, the fleet's own address, DNS name, secret and timings) is built once at
/// start.
Reloaded reloadable_part(const Settings& running, Settings loaded);

}  // namespace inflight::proxy
