#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// How a request was answered, as the access log names it.
enum class Route {
    fetched,   // started the upstream request that others could join
    joined,    // shared an upstream request already in flight
    passed,    // went straight through, uncoalesced (method, credentials)
    local,     // answered by the proxy itself (stats page)
    rejected,  // bad input, answered without the origin
    left,      // the client closed its connection while it waited: nothing was answered
};

/// One line per request on stderr, written with a single call so that threads never interleave
/// within a line: `PEER "METHOD TARGET" STATUS BYTES MSms ROUTE`, and ` cut` at the end when the
/// answer was cut short (the client left or stopped reading). STATUS is `-` when nothing was
/// answered; BYTES is what was written to the client for the request, status lines and headers
/// included.
class AccessLog {
public:
    explicit AccessLog(bool enabled) : enabled_(enabled) {}
    bool enabled() const noexcept { return enabled_; }
    void write(std::string_view peer, std::string_view method, std::string_view target,
               unsigned status, std::size_t bytes_written, bool complete,
               std::chrono::steady_clock::duration took, Route route) const;

private:
    bool enabled_;
};

}  // namespace inflight::proxy
