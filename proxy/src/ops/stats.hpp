#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace inflight::proxy {

/// The counters behind `/.inflight/stats`. Each is updated on its own with relaxed order: a
/// reader sees each figure exact, not the five from one instant.
struct Stats {
    std::atomic<std::uint64_t> requests{0};           // client requests read (not the stats page)
    std::atomic<std::uint64_t> upstream_requests{0};  // origin exchanges, a retry not again
    std::atomic<std::uint64_t> joins{0};              // requests that joined a fetch in flight
    std::atomic<std::uint64_t> failures{0};           // upstream exchanges that failed
    std::atomic<std::int64_t> open_connections{0};    // client connections open now

    std::string to_json() const {
        auto n = [](const auto& counter) {
            return std::to_string(counter.load(std::memory_order_relaxed));
        };
        return "{\"requests\":" + n(requests) + ",\"upstream_requests\":" + n(upstream_requests) +
               ",\"joins\":" + n(joins) + ",\"failures\":" + n(failures) +
               ",\"open_connections\":" + n(open_connections) + "}\n";
    }
};

}  // namespace inflight::proxy
