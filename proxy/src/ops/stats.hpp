#pragma once

#include "ops/histogram.hpp"
#include "ops/route.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inflight::proxy {

struct ProxyError;
class BodyBudget;

/// The proxy's counters, served by the admin listener. Each is updated on its own with relaxed
/// order: a reader sees each figure exact, not all of them from one instant.
struct Stats {
    std::atomic<std::uint64_t> requests{0};           // client requests read
    std::atomic<std::uint64_t> upstream_requests{0};  // origin exchanges, a retry not again
    std::atomic<std::uint64_t> joins{0};              // requests that joined a fetch in flight
    std::atomic<std::uint64_t> failures{0};           // upstream exchanges that failed
    std::atomic<std::int64_t> open_connections{0};    // client connections open now
    std::atomic<std::int64_t> open_tunnels{0};        // upgrades under way or spliced now
    std::atomic<std::uint64_t> refused_tunnels{0};    // upgrades refused at --max-tunnels
    // Steps of a request (a read, the wait for its answer, the fetch it started, a write) that
    // resumed on a thread other than its connection's: none while each loop keeps its own.
    std::atomic<std::uint64_t> handoffs{0};
    std::atomic<std::uint64_t> tls_handshakes{0};          // TLS handshakes completed
    std::atomic<std::uint64_t> tls_handshake_failures{0};  // refused or broken off by the client
    std::atomic<std::uint64_t> tls_handshake_timeouts{0};  // not done within the time-out

    /// The kinds of upstream failure, as the metrics name them; the last is any other.
    static constexpr std::array<std::string_view, 7> kFailureKinds{
        "unreachable",     "timed_out",    "malformed", "too_large",
        "tls_certificate", "tls_protocol", "other"};
    /// Why an answer went to the client that fetched it alone.
    static constexpr std::array<std::string_view, 5> kUnsharedReasons{
        "cc_private", "no_store", "set_cookie", "vary", "about_request"};

    std::array<std::atomic<std::uint64_t>, kRouteCount> by_route{};
    std::array<std::atomic<std::uint64_t>, 5> by_status_class{};  // 1xx to 5xx
    std::array<std::atomic<std::uint64_t>, kFailureKinds.size()> failures_by_kind{};
    std::array<std::atomic<std::uint64_t>, kUnsharedReasons.size()> unshared{};
    std::atomic<std::uint64_t> sent_bytes{0};  // status lines, headers and bodies
    Histogram request_duration;                // from a request's head read to its answer written

    /// The memory of bodies, when it is counted: its bytes held and clients cut show here.
    const BodyBudget* bodies = nullptr;

    /// Counts what a client was answered (status 0: nothing), from where the access log is
    /// written.
    void record_answer(Route route, unsigned status, std::size_t bytes_written,
                       std::chrono::steady_clock::duration took) noexcept;
    /// Counts a failed upstream exchange by kind.
    void count_failure(const ProxyError& error) noexcept;
    /// Counts an answer that was not shared, by `kUnsharedReasons` name.
    void count_unshared(std::string_view reason) noexcept;

    /// The main counters as one JSON object: the five of the requests, and the bodies' memory.
    std::string to_json() const;
};

}  // namespace inflight::proxy
