#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace inflight::proxy {

/// What the choice of an origin server looks at, for one server.
struct ServerLoad {
    std::size_t outstanding = 0;  // exchanges under way on it
    unsigned weight = 1;          // its share against the others' (at least 1)
    double position = 0;          // the requests it was given, each counted 1 / weight
    bool usable = true;           // up, and not out of use after a failure
};

/// The server a request goes to: of the usable ones other than `excluded`, the one with the
/// fewest outstanding exchanges for its weight; among equals, the one furthest behind in
/// `position`, so that requests that never overlap are still shared as weighted; then the
/// first. None when no server is usable.
inline std::optional<std::size_t> choose_server(std::span<const ServerLoad> servers,
                                                std::optional<std::size_t> excluded = {}) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const ServerLoad& s = servers[i];
        if (!s.usable || i == excluded) continue;
        if (!best) {
            best = i;
            continue;
        }
        const ServerLoad& b = servers[*best];
        // outstanding / weight, compared without division.
        const auto mine = static_cast<double>(s.outstanding) * b.weight;
        const auto theirs = static_cast<double>(b.outstanding) * s.weight;
        if (mine < theirs || (mine == theirs && s.position < b.position)) best = i;
    }
    return best;
}

}  // namespace inflight::proxy
