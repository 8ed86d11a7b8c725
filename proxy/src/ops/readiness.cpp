/*
 * Checks draining, then listening, then origin health, and gives the first reason found, so a
 * drain outranks the others.
 */
#include "ops/readiness.hpp"

namespace inflight::proxy {

std::string Readiness::why_not(std::chrono::steady_clock::time_point now) const {
    if (draining_.load(std::memory_order_relaxed)) return "draining";
    if (!listening_.load(std::memory_order_relaxed)) return "not listening yet";
    if (!origins_.any_healthy(now)) return "no origin server is healthy";
    return {};
}

}  // namespace inflight::proxy
