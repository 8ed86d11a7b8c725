#pragma once

#include "ops/origin_health.hpp"

#include <atomic>
#include <chrono>
#include <string>

namespace inflight::proxy {

/// Whether the proxy should be sent requests: it listens, it is not draining, and at least one
/// origin server is healthy. What `/readyz` on the admin listener and the health path on the
/// public one answer. Any thread.
class Readiness {
public:
    explicit Readiness(const OriginHealth& origins) : origins_(origins) {}

    /// The public listener accepts.
    void listening() noexcept { listening_.store(true, std::memory_order_relaxed); }
    /// The drain began: no new work should come.
    void draining() noexcept { draining_.store(true, std::memory_order_relaxed); }

    /// Empty when ready, else why not, in words.
    std::string why_not(std::chrono::steady_clock::time_point now) const;

private:
    const OriginHealth& origins_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> draining_{false};
};

}  // namespace inflight::proxy
