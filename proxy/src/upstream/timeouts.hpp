#pragma once

#include <chrono>

namespace inflight::proxy {

/// The time-outs of one upstream exchange, each phase bounded on its own: a slow origin is cut
/// where it is slow, and an answer that takes long but keeps coming is served.
struct UpstreamTimeouts {
    std::chrono::milliseconds connect{5'000};      // the TCP connection
    std::chrono::milliseconds send{60'000};        // writing the request
    std::chrono::milliseconds first_byte{60'000};  // from the request sent to the answer's head
    std::chrono::milliseconds read{60'000};        // between two reads of the body

    /// Every phase bounded by `each`.
    static constexpr UpstreamTimeouts all(std::chrono::milliseconds each) noexcept {
        return {each, each, each, each};
    }

    bool operator==(const UpstreamTimeouts&) const = default;
};

}  // namespace inflight::proxy
