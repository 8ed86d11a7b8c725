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
/// listen address and the logs; the rest (the origin servers with their pools and checks, the
/// threads, the admin listener, the fleet) is built once at start.
Reloaded reloadable_part(const Settings& running, Settings loaded);

}  // namespace inflight::proxy
