#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace inflight::proxy {

/// How many frames of one kind an HTTP/2 client may send that cost the proxy work but carry no
/// request (PING, SETTINGS, empty DATA, a stream it resets): a token bucket that holds `burst`
/// tokens, refilled at `per_second`. A client that spends faster than that is misbehaving, and
/// its connection goes (GOAWAY ENHANCE_YOUR_CALM). One per connection and kind, touched only on
/// the connection's loop.
class FrameBudget {
public:
    using Clock = std::chrono::steady_clock;

    FrameBudget(std::uint32_t burst, std::uint32_t per_second) noexcept
        : burst_(burst), per_second_(per_second), tokens_(burst) {}

    /// Takes one token at `now`; false when none was left.
    bool spend(Clock::time_point now) noexcept {
        if (last_ != Clock::time_point{} && now > last_) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
            // Refilled in whole tokens; the remainder of the time is kept for the next spend.
            const auto whole = static_cast<std::uint64_t>(us) * per_second_ / 1'000'000;
            if (whole > 0) {
                tokens_ =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + whole));
                last_ += std::chrono::microseconds(whole * 1'000'000 / per_second_);
            }
        } else if (last_ == Clock::time_point{}) {
            last_ = now;
        }
        if (tokens_ == 0) return false;
        if (tokens_ == burst_) last_ = now;  // a full bucket earns nothing while it waits
        --tokens_;
        return true;
    }

private:
    std::uint32_t burst_;
    std::uint32_t per_second_;
    std::uint32_t tokens_;
    Clock::time_point last_{};  // up to when the bucket was refilled
};

}  // namespace inflight::proxy
