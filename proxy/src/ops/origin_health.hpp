#pragma once

#include <chrono>

namespace inflight::proxy {

/// What readiness asks of the upstream side: whether any origin server may be sent a request
/// now. `OriginGroup` answers it from its servers' health, passive and active alike.
class OriginHealth {
public:
    virtual ~OriginHealth() = default;
    /// Any thread.
    virtual bool any_healthy(std::chrono::steady_clock::time_point now) const = 0;
};

}  // namespace inflight::proxy
