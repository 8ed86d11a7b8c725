#pragma once

#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// How a request was answered, as the access log and the metrics name it.
enum class Route {
    fetched,   // started the upstream request that others could join
    joined,    // shared an upstream request already in flight
    passed,    // went straight through, uncoalesced (method, credentials)
    local,     // answered by the proxy itself
    rejected,  // bad input, answered without the origin
    left,      // the client closed its connection while it waited: nothing was answered
    tunnel,    // the origin switched protocols: the connection was spliced to it
};

inline constexpr std::size_t kRouteCount = 7;

constexpr std::string_view route_name(Route r) noexcept {
    switch (r) {
        case Route::fetched:
            return "fetched";
        case Route::joined:
            return "joined";
        case Route::passed:
            return "passed";
        case Route::local:
            return "local";
        case Route::rejected:
            return "rejected";
        case Route::left:
            return "left";
        case Route::tunnel:
            return "tunnel";
    }
    return "?";
}

}  // namespace inflight::proxy
