#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// How a request was answered, as the access log, the route header and the metrics name it. A
/// new route is a line here, before `tunnel`, and its name in `kRouteNames`; the counters, the
/// log and the header follow.
enum class Route {
    fetched,     // started the upstream request that others could join
    joined,      // shared an upstream request already in flight
    passed,      // went straight through, uncoalesced (method, credentials)
    local,       // answered by the proxy itself (Max-Forwards, the health path)
    rejected,    // bad input, answered without the origin
    peer,        // started a fetch that the fleet member owning its key answered
    remembered,  // went through alone, its key remembered as one whose answers are not shared
    left,        // the client closed its connection while it waited: nothing was answered
    tunnel,      // the origin switched protocols: the connection was spliced to it
};

inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::tunnel) + 1;

inline constexpr std::array<std::string_view, kRouteCount> kRouteNames{
    "fetched", "joined", "passed", "local", "rejected", "peer", "remembered", "left", "tunnel"};

constexpr std::string_view route_name(Route r) noexcept {
    const auto i = static_cast<std::size_t>(r);
    return i < kRouteCount ? kRouteNames[i] : "?";
}

}  // namespace inflight::proxy
