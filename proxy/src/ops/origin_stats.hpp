#pragma once

#include "ops/histogram.hpp"
#include "ops/origin_health.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace inflight::proxy {

/// What the exchanges with one origin server came to: their latency, and its passive health.
/// An exchange that found the server refusing, silent or answering garbage takes it out of
/// health for a back-off (1 s, doubled for each failure in a row, at most 30 s); an answer
/// brings it back at once. Any thread.
class OriginStats {
public:
    static constexpr std::chrono::milliseconds kFirstBackoff{1000};
    static constexpr std::chrono::milliseconds kMaxBackoff{30'000};

    explicit OriginStats(std::string address) : address_(std::move(address)) {}

    const std::string& address() const noexcept { return address_; }
    /// An exchange that got the server's head after `took`.
    void answered(std::chrono::steady_clock::duration took) noexcept;
    /// An exchange that got no answer from the server, ending at `now`.
    void failed(std::chrono::steady_clock::time_point now) noexcept;
    bool healthy(std::chrono::steady_clock::time_point now) const noexcept;
    const Histogram& latency() const noexcept { return latency_; }

private:
    std::string address_;
    Histogram latency_;
    std::atomic<unsigned> failures_in_a_row_{0};
    std::atomic<std::int64_t> down_until_{0};  // steady_clock ticks; 0: up
};

/// The origin servers, registered before serving and fixed from then on.
class Origins final : public OriginHealth {
public:
    /// Before serving; the reference stays valid as long as this object.
    OriginStats& add(std::string address) { return servers_.emplace_back(std::move(address)); }

    /// No server registered counts as no server healthy.
    bool any_healthy(std::chrono::steady_clock::time_point now) const noexcept override;

    /// The upstream latency histogram and the health gauge, one series per server labelled
    /// `upstream="ADDRESS"`, in the Prometheus text format.
    std::string metrics(std::chrono::steady_clock::time_point now) const;

private:
    std::deque<OriginStats> servers_;
};

}  // namespace inflight::proxy
