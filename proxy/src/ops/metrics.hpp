#pragma once

#include "ops/stats.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// Counts kept outside `Stats`: the lines the logs dropped.
struct LogCounts {
    std::uint64_t access_log_dropped = 0;
    std::uint64_t error_log_dropped = 0;
};

/// The counters in the Prometheus text exposition format (version 0.0.4), every name prefixed
/// `inflight_proxy_`, after `build_info{version="VERSION"} 1`.
std::string prometheus_text(const Stats& stats, const LogCounts& logs, std::string_view version);

}  // namespace inflight::proxy
