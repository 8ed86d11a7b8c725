#pragma once

#include <chrono>
#include <string>

namespace inflight::proxy {

/// What a request's own upstream exchange came to, as the access log records it: the server it
/// went to (an origin server, or the fleet member that owns the key), how long it took from its
/// hand-over to the pool to the answer's head (the wait for a free connection included), and
/// the status that server answered, 0 when it answered nothing (refused, timed out, garbage).
/// A request that joined a fetch, or was answered by the proxy, made no exchange of its own.
struct UpstreamExchange {
    std::string address;  // `1.2.3.4:80` or `[::1]:80`
    std::chrono::steady_clock::duration took{};
    unsigned status = 0;
    bool peer = false;  // the server is a member of the fleet, not an origin server
};

}  // namespace inflight::proxy
