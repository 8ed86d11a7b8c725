#pragma once

#include <chrono>

namespace inflight::proxy {

/// What readiness asks of the upstream side: whether any origin server may be sent a request
/// now. Passive today (`Origins`: what the exchanges have shown); active checks may stand
/// behind the same question.
class OriginHealth {
public:
    virtual ~OriginHealth() = default;
    /// Any thread.
    virtual bool any_healthy(std::chrono::steady_clock::time_point now) const noexcept = 0;
};

}  // namespace inflight::proxy
